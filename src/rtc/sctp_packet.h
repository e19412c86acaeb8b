// Reading SCTP packets that usrsctp wrote, where the transport needs to know
// what they carry.
#ifndef ZB_RTC_SCTP_PACKET_H_
#define ZB_RTC_SCTP_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zb::rtc {

// Whether the packet (common header included) carries nothing but SACK or
// NR-SACK chunks that report no gap and no duplicate. Such a SACK only
// restates the cumulative ack and the window, which the next one restates
// too; a SACK reporting a loss must go out as it is, because the sender
// counts those reports to retransmit fast.
bool plainSackOnly(const std::uint8_t* packet, std::size_t len);

// Our answers to the peer's stream reset requests (RFC 6525 response
// parameters) found in the packet, in a RE-CONFIG chunk of a packet of
// their own: the same common header, checksum zero. Empty when the packet
// answers none. Requests are left out: a request sent twice could reset a
// stream the peer has meanwhile given to a new channel.
std::vector<std::uint8_t> resetResponses(const std::uint8_t* packet, std::size_t len);

}  // namespace zb::rtc

#endif  // ZB_RTC_SCTP_PACKET_H_
