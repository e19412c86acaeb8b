// A coalesced run of datagrams is cut back into its DTLS records; whatever
// else ends the run is left over and counted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtc/dtls_records.h"

namespace zb::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A DTLS 1.2 application-data record with a body of n bytes of fill.
Bytes record(std::size_t n, std::uint8_t fill, std::uint8_t type = 23) {
  Bytes r = {type, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 7, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  r.resize(r.size() + n, fill);
  return r;
}

// A STUN binding request header (first byte 0), as a consent check begins.
Bytes stun() {
  Bytes s = {0, 1, 0, 0, 0x21, 0x12, 0xa4, 0x42};
  s.resize(20, 9);
  return s;
}

Bytes prefix(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(RtcDtlsRecords, RunsAreCutIntoTheirRecords) {
  struct Case {
    const char* what;
    Bytes run;
    std::vector<std::size_t> records;  // lengths, in order
    std::size_t rest;
  };
  const Case cases[] = {
      {"one record", record(1219, 1), {1232}, 0},
      {"a run of equal ones", join({record(1219, 1), record(1219, 2), record(1219, 3)}), {1232, 1232, 1232}, 0},
      {"a shorter one ends the run", join({record(1219, 1), record(40, 2)}), {1232, 53}, 0},
      {"handshake and alert types", join({record(100, 1, 22), record(2, 2, 21)}), {113, 15}, 0},
      {"an empty record", record(0, 0), {13}, 0},
      {"a STUN message ends the run", join({record(1219, 1), record(1219, 2), stun()}), {1232, 1232}, 20},
      {"a record cut short", join({record(1219, 1), prefix(record(100, 2), 50)}),
       {1232}, 50},
      {"a header cut short", join({record(10, 1), Bytes{23, 0xfe, 0xfd}}), {23}, 3},
      {"not DTLS at all", stun(), {}, 20},
      {"nothing", {}, {}, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> seen;
    std::size_t at = 0;
    bool contiguous = true;
    std::size_t rest = forEachDtlsRecord(c.run.data(), c.run.size(), [&](const std::uint8_t* r, std::size_t n) {
      contiguous = contiguous && r == c.run.data() + at;
      at += n;
      seen.push_back(n);
    });
    EXPECT_EQ(seen, c.records) << c.what;
    EXPECT_EQ(rest, c.rest) << c.what;
    EXPECT_TRUE(contiguous) << c.what;
  }
}

}  // namespace
}  // namespace zb::rtc
