/*
 * Builds and parses the messages that open a channel: a 12-byte header with big-endian lengths,
 * then the label and the protocol name.
 */
#include "rtc/dcep.h"

namespace zb::rtc::dcep {

namespace {

constexpr std::uint8_t kOpen = 0x03;
constexpr std::uint8_t kAck = 0x02;
constexpr std::uint8_t kReliable = 0x00;
constexpr std::size_t kOpenHeader = 12;

void putU16(std::string* out, std::size_t v) {
  out->push_back(static_cast<char>((v >> 8) & 0xff));
  out->push_back(static_cast<char>(v & 0xff));
}

std::size_t getU16(std::string_view s, std::size_t at) {
  // Through uint8_t first, since a plain char may be signed and a byte such as 0xff would then
  // spread ones over the upper bits.
  return (static_cast<std::size_t>(static_cast<std::uint8_t>(s[at])) << 8) | static_cast<std::uint8_t>(s[at + 1]);
}

}  // namespace

std::string encodeOpen(std::string_view label) {
  std::string out;
  out.push_back(static_cast<char>(kOpen));
  out.push_back(static_cast<char>(kReliable));
  putU16(&out, 0);  // priority
  out.append(4, '\0');  // reliability parameter, unused when reliable
  putU16(&out, label.size());
  putU16(&out, 0);  // protocol length
  out.append(label);
  return out;
}

std::string encodeAck() { return std::string(1, static_cast<char>(kAck)); }

std::optional<std::string> decodeOpenLabel(std::string_view msg) {
  if (msg.size() < kOpenHeader || static_cast<std::uint8_t>(msg[0]) != kOpen) return std::nullopt;
  // The lengths sit at 8 (1 + 1 + 2 + 4 bytes precede them) and 10, within the header size checked
  // above. Their sum with the header is at most 131082, so it cannot overflow.
  std::size_t labelLen = getU16(msg, 8);
  std::size_t protocolLen = getU16(msg, 10);
  if (msg.size() < kOpenHeader + labelLen + protocolLen) return std::nullopt;
  return std::string(msg.substr(kOpenHeader, labelLen));
}

}  // namespace zb::rtc::dcep
