// Spacing of the SACKs that report a loss: those with gap blocks (data
// arrived above a hole) or duplicate TSNs (data arrived twice).
//
// usrsctp sends such a SACK for every packet that arrives while a hole is
// open or that carries a duplicate, as RFC 9260 6.2 and 6.7 ask. Chromium's
// sender (dcSCTP) counts each SACK that reports a chunk missing below
// newer acknowledged data as one more miss for it, including the SACKs
// still on their way when it sent that chunk again, and sends it again on
// every third: over a round trip of 50 ms, where a SACK per packet puts
// hundreds of SACKs on the path, each hole went out again up to eight
// times, the repeats filled the congestion window, and the sender's own
// repeated timeouts left it crawling in congestion avoidance (traced:
// 24 000 chunks received twice in one 32 MiB upload, 4 MB/s against 17
// without delay). One such SACK per kSpacing gives the sender the same
// news, each a little later, and a few per round trip instead of hundreds.
//
// A packet that is anything else (a SACK with no loss to report, a SACK
// bundled with other chunks, any other chunk) goes at once, and so does a
// SACK reporting a loss when none went out for kSpacing. Otherwise the
// SACK is held, replacing the one held before (a later SACK carries all
// an earlier one said, duplicate reports aside, which are advice); a packet
// that goes at once and carries a SACK makes the held one moot.
//
// Not thread-safe: the transport calls it on the network loop only.
#ifndef ZB_RTC_SCTP_SACK_PACER_H_
#define ZB_RTC_SCTP_SACK_PACER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zb::rtc {

class SackPacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kSpacing{1};

  // What to do with a packet usrsctp made, sent or not at `now`. On false
  // the pacer keeps a copy to go out at due().
  bool sendNow(const std::uint8_t* packet, std::size_t len, Clock::time_point now);
  // When the held SACK should go; none when nothing is held.
  std::optional<Clock::time_point> due() const;
  // The held SACK, now counted as sent at `now`; empty when none is held.
  std::vector<std::uint8_t> takeHeld(Clock::time_point now);

 private:
  std::vector<std::uint8_t> held_;
  std::optional<Clock::time_point> lastLossReport_;
};

}  // namespace zb::rtc

#endif  // ZB_RTC_SCTP_SACK_PACER_H_
