// Which of the peer's reset requests are kept from usrsctp, what is left of
// their packets, and when a kept request is handed over.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "rtc/sctp_reset_hold.h"
#include "sctp_packets.h"

namespace zb::rtc {
namespace {

using namespace test_packets;

// The packet as the hold returns it: checksum zero.
Bytes zeroed(Bytes p) {
  for (int i = 8; i < 12; ++i) p[i] = 0;
  return p;
}

TEST(RtcSctpResetHold, WhatPassesAndWhatIsKept) {
  struct Case {
    const char* what;
    Bytes packet;
    std::optional<std::uint32_t> known;
    std::optional<Bytes> left;  // nothing: the packet passes as it is
  };
  const Case cases[] = {
      {"no RE-CONFIG", packet({data(101, 1, 0, B | E)}), 100, std::nullopt},
      {"every TSN of the request has arrived", packet({resetRequest(7, 100, {1})}), 100, std::nullopt},
      {"nothing acknowledged yet", packet({resetRequest(7, 100, {1})}), std::nullopt, std::nullopt},
      {"a response only", packet({resetResponse(3, kPerformed)}), 90, std::nullopt},
      {"a TSN of the request is missing", packet({resetRequest(7, 100, {1})}), 99, zeroed(packet({}))},
      {"data in the same packet, read after the request", packet({resetRequest(7, 100, {1}), data(100, 1, 4, B | E)}),
       100, zeroed(packet({data(100, 1, 4, B | E)}))},
      {"a response bundled with the request stays",
       packet({reconfig({responseParam(3, kPerformed), requestParam(7, 100, {1, 2})})}), 99,
       zeroed(packet({resetResponse(3, kPerformed)}))},
      {"a request bundled after the response is cut, the response stays",
       packet({reconfig({requestParam(7, 100, {1}), responseParam(3, kPerformed)})}), 99,
       zeroed(packet({resetResponse(3, kPerformed)}))},
  };
  for (const Case& c : cases) {
    ResetHold h;
    std::optional<Bytes> left = h.incoming(c.packet.data(), c.packet.size(), c.known);
    EXPECT_EQ(left, c.left) << c.what;
  }
}

TEST(RtcSctpResetHold, AKeptRequestIsHandedOverOnceItsTsnsHaveArrived) {
  ResetHold h;
  Bytes request = packet({resetRequest(7, 100, {1, 2})});
  ASSERT_TRUE(h.incoming(request.data(), request.size(), 97));
  EXPECT_FALSE(h.release(99)) << "TSN 100 is still missing";
  // The peer repeats the request meanwhile: the repetition is kept out too.
  EXPECT_EQ(h.incoming(request.data(), request.size(), 99), zeroed(packet({})));
  std::optional<Bytes> released = h.release(100);
  ASSERT_TRUE(released);
  EXPECT_EQ(*released, zeroed(request));
  EXPECT_FALSE(h.release(101)) << "handed over once";
  // usrsctp has it now and answers repetitions itself.
  EXPECT_FALSE(h.incoming(request.data(), request.size(), 101));
}

TEST(RtcSctpResetHold, TsnsCompareAcrossTheWrap) {
  ResetHold h;
  Bytes request = packet({resetRequest(7, 2, {1})});
  ASSERT_TRUE(h.incoming(request.data(), request.size(), 0xfffffffeu));
  EXPECT_FALSE(h.release(0xffffffffu));
  EXPECT_TRUE(h.release(3));
}

}  // namespace
}  // namespace zb::rtc
