#include <gtest/gtest.h>
#include <usrsctp.h>

#include <vector>

#include "rtc/crc32c.h"

namespace zb::rtc {
namespace {

TEST(RtcCrc32c, MatchesTheKnownValueAndUsrsctpAtEveryLengthAndAlignment) {
  if (!hardwareCrc32c()) GTEST_SKIP() << "no CRC32 instruction";
  // RFC 3720 B.4: 32 bytes of zeros.
  std::vector<std::uint8_t> zeros(32, 0);
  EXPECT_EQ(crc32c(zeros.data(), zeros.size()), 0x8a9136aau);
  std::vector<std::uint8_t> data(1300);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  // Short lengths one by one, then a stride, then around whole rounds of
  // three 128-byte blocks, where the three runs are joined.
  std::vector<std::size_t> lengths;
  for (std::size_t len = 0; len <= 1293; len += len < 40 ? 1 : 97) lengths.push_back(len);
  for (std::size_t round : {384, 768, 1152}) lengths.insert(lengths.end(), {round - 8, round - 1, round, round + 1, round + 8});
  for (std::size_t offset : {0, 1, 3, 7}) {
    for (std::size_t len : lengths) {
      EXPECT_EQ(crc32c(data.data() + offset, len), usrsctp_crc32c(data.data() + offset, len)) << offset << " " << len;
    }
  }
}

}  // namespace
}  // namespace zb::rtc
