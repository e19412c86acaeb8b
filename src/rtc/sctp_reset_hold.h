// Keeps the peer's outgoing stream reset request away from usrsctp until
// usrsctp can perform it at once.
//
// A request names the peer's last TSN before the reset (RFC 6525). When
// some TSN up to it is still missing, usrsctp answers "in progress" and
// queues the request, and it looks at that queue only while it handles a
// new DATA chunk, before the chunk's packet has moved its cumulative TSN
// on. If the chunk that fills the last gap is also the last new one the
// peer sends (Chromium sends nothing more on the connection until the
// channel it is closing reports closed), the queued request is never
// performed, and every repetition of the request is answered "in progress"
// again: the channel stays "closing" for good and no new one is opened.
//
// So a request that usrsctp may not be able to perform when it arrives is
// cut out of its packet and kept, and repetitions of it are cut out too:
// one whose last TSN has not yet reached usrsctp, and one that comes with
// DATA in its packet (usrsctp reads the request before the packet's data).
// Once every TSN up to the request's last one has reached usrsctp, the
// request is handed over in a packet of its own, and usrsctp performs the
// reset and answers "performed". How far the TSNs have reached usrsctp is
// the caller's to say ("known": every TSN up to it); with nothing known
// yet, no data has arrived, and every request passes untouched.
//
// Threads: one owner (the SCTP transport, on the network thread).
#ifndef ZB_RTC_SCTP_RESET_HOLD_H_
#define ZB_RTC_SCTP_RESET_HOLD_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zb::rtc {

class ResetHold {
 public:
  // One packet from the peer (common header included). Returns the packet without the request parameters it holds
  // back, checksum zeroed, or nothing when the packet goes to usrsctp as it
  // is.
  std::optional<std::vector<std::uint8_t>> incoming(const std::uint8_t* packet, std::size_t len,
                                                    std::optional<std::uint32_t> known);
  // The held request in a packet of its own (the peer's common header,
  // checksum zero) once every TSN up to its last has reached usrsctp; the
  // request is then no longer held.
  std::optional<std::vector<std::uint8_t>> release(std::optional<std::uint32_t> known);

 private:
  struct Held {
    std::uint32_t request = 0;  // the request's sequence number
    std::uint32_t lastTsn = 0;
    std::vector<std::uint8_t> header;     // the peer's common header
    std::vector<std::uint8_t> parameter;  // the request as the peer sent it, padded
  };

  // Whether the parameter is a request to hold back; holds it if new.
  bool holds(const std::uint8_t* packet, const std::uint8_t* param, std::size_t len, bool mayWait);

  std::optional<Held> held_;
};

}  // namespace zb::rtc

#endif  // ZB_RTC_SCTP_RESET_HOLD_H_
