// Which SACKs the pacer holds back, which one goes when it is due, and what
// makes a held one moot.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "rtc/sctp_sack_pacer.h"
#include "sctp_packets.h"

namespace zb::rtc {
namespace {

using namespace test_packets;
using namespace std::chrono_literals;
using Time = SackPacer::Clock::time_point;

// An arbitrary origin: the pacer is handed each time explicitly, so these tests neither sleep nor
// read a clock.
const Time t0{};

// Cuts bytes off the end but leaves the length fields alone, so the last chunk claims more than is
// there.
Bytes shortened(const Bytes& p, std::size_t by) { return Bytes(p.begin(), p.end() - static_cast<long>(by)); }

// True means the packet is to go now; false means the pacer has kept it for takeHeld.
bool offer(SackPacer& pacer, const Bytes& p, Time at) { return pacer.sendNow(p.data(), p.size(), at); }

TEST(RtcSctpSackPacer, OnlyASackReportingALossCanWait) {
  struct Case {
    const char* what;
    Bytes packet;
    bool waits;  // offered 0.5 ms after a SACK reporting a gap went out
  };
  const Case cases[] = {
      {"a gap", packet({sack(100, {{2, 5}})}), true},
      {"a duplicate", packet({sack(100, {}, {99})}), true},
      {"gaps and duplicates", packet({sack(100, {{2, 5}, {7, 7}}, {99, 98})}), true},
      {"nothing missing, nothing twice", packet({sack(120)}), false},
      {"a gap, bundled with data", packet({sack(100, {{2, 5}}), data(7, 1, 0, B | E)}), false},
      {"data only", packet({data(7, 1, 0, B | E)}), false},
      {"a stream reset answer", packet({resetResponse(3, kPerformed)}), false},
      {"a chunk cut short", shortened(packet({sack(100, {{2, 5}})}), 4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SackPacer pacer;
    // A fresh pacer has nothing to space from, so this SACK goes although it reports a gap, and it
    // starts the interval that the next offer falls into.
    ASSERT_TRUE(offer(pacer, packet({sack(100, {{2, 3}})}), t0));
    EXPECT_EQ(offer(pacer, c.packet, t0 + 500us), !c.waits);
    EXPECT_EQ(pacer.due().has_value(), c.waits);
  }
}

TEST(RtcSctpSackPacer, TheLatestHeldSackGoesWhenDue) {
  SackPacer pacer;
  const Bytes first = packet({sack(100, {{2, 3}})});
  const Bytes second = packet({sack(100, {{2, 4}})});
  const Bytes third = packet({sack(100, {{2, 5}}, {99})});
  EXPECT_TRUE(offer(pacer, first, t0));
  EXPECT_FALSE(pacer.due());
  EXPECT_FALSE(offer(pacer, second, t0 + 100us));
  // Replaces second as the held SACK, while the due time stays counted from first at t0.
  EXPECT_FALSE(offer(pacer, third, t0 + 200us));
  ASSERT_TRUE(pacer.due());
  EXPECT_EQ(*pacer.due(), t0 + SackPacer::kSpacing);
  EXPECT_EQ(pacer.takeHeld(t0 + 1ms), third);
  EXPECT_FALSE(pacer.due());
  EXPECT_TRUE(pacer.takeHeld(t0 + 1ms).empty());
  // Spaced from the one just taken, not from the first.
  EXPECT_FALSE(offer(pacer, second, t0 + 1500us));
  // Taken at 1 ms plus a spacing of 1 ms makes 2 ms, although second was offered at 1.5 ms.
  EXPECT_EQ(*pacer.due(), t0 + 2ms);
  // At 3 ms the spacing has passed, so third goes at once although it reports a gap.
  EXPECT_TRUE(offer(pacer, third, t0 + 3ms));
  EXPECT_FALSE(pacer.due()) << "the SACK that went at once said what the held one did";
}

TEST(RtcSctpSackPacer, ASackThatGoesAtOnceMakesTheHeldOneMoot) {
  struct Case {
    const char* what;
    Bytes packet;
    bool moot;
  };
  const Case cases[] = {
      {"the hole is filled", packet({sack(110)}), true},
      {"a SACK bundled with data", packet({sack(105, {{2, 5}}), data(7, 1, 0, B | E)}), true},
      {"data without a SACK", packet({data(7, 1, 0, B | E)}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SackPacer pacer;
    ASSERT_TRUE(offer(pacer, packet({sack(100, {{2, 3}})}), t0));
    // Held because it comes 0.1 ms after the first, so each row starts with one SACK waiting.
    ASSERT_FALSE(offer(pacer, packet({sack(100, {{2, 4}})}), t0 + 100us));
    EXPECT_TRUE(offer(pacer, c.packet, t0 + 200us));
    // Data alone acknowledges nothing, so in that row the held SACK is still needed and stays due.
    EXPECT_EQ(pacer.due().has_value(), !c.moot);
  }
}

}  // namespace
}  // namespace zb::rtc
