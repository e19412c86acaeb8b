// The data channel establishment protocol (RFC 8832) and the payload
// protocol ids of data-channel messages (RFC 8831).
//
// Pure functions; any thread.
#ifndef ZB_RTC_DCEP_H_
#define ZB_RTC_DCEP_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zb::rtc::dcep {

constexpr std::uint32_t kPpidControl = 50;
constexpr std::uint32_t kPpidText = 51;
constexpr std::uint32_t kPpidBinary = 53;
// An empty message travels as one byte under these ids, since SCTP cannot
// carry an empty one.
constexpr std::uint32_t kPpidTextEmpty = 56;
constexpr std::uint32_t kPpidBinaryEmpty = 57;

// DATA_CHANNEL_OPEN for a reliable, ordered channel without subprotocol.
std::string encodeOpen(std::string_view label);
// DATA_CHANNEL_ACK.
std::string encodeAck();

// The label of a DATA_CHANNEL_OPEN; nullopt for anything else or a message
// too short for the lengths it announces.
std::optional<std::string> decodeOpenLabel(std::string_view msg);

}  // namespace zb::rtc::dcep

#endif  // ZB_RTC_DCEP_H_
