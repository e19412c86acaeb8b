// Reading SCTP packets that usrsctp wrote, where the transport needs to know
// what they carry.
#ifndef ZB_RTC_SCTP_PACKET_H_
#define ZB_RTC_SCTP_PACKET_H_

#include <cstddef>
#include <cstdint>

namespace zb::rtc {

// Whether the packet (common header included) carries nothing but SACK or
// NR-SACK chunks that report no gap and no duplicate. Such a SACK only
// restates the cumulative ack and the window, which the next one restates
// too; a SACK reporting a loss must go out as it is, because the sender
// counts those reports to retransmit fast.
bool plainSackOnly(const std::uint8_t* packet, std::size_t len);

}  // namespace zb::rtc

#endif  // ZB_RTC_SCTP_PACKET_H_
