// Reading SCTP packets (RFC 4960): the walk over chunks and parameters the
// transport's filters share, and what the transport needs to know of the
// packets usrsctp writes.
#ifndef ZB_RTC_SCTP_PACKET_H_
#define ZB_RTC_SCTP_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zb::rtc {

namespace sctp {

constexpr std::size_t kCommonHeader = 12;
constexpr std::size_t kChecksumAt = 8;  // in the common header

// Chunk types (RFC 4960, 6525) and RE-CONFIG parameter types.
constexpr std::uint8_t kData = 0;
constexpr std::uint8_t kSack = 3;
constexpr std::uint8_t kNrSack = 16;
constexpr std::uint8_t kReconfig = 130;
constexpr std::uint16_t kOutgoingResetRequest = 13;
constexpr std::uint16_t kResetResponse = 16;

inline std::uint16_t readU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

inline std::uint32_t readU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// TSNs and request numbers compare by serial number arithmetic.
inline bool serialAfter(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

// Chunks and parameters start on 4-byte boundaries.
inline std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Calls fn(offset, length) for each chunk of a packet (common header
// included), up to the first that does not fit.
template <typename Fn>
void eachChunk(const std::uint8_t* packet, std::size_t len, Fn fn) {
  std::size_t at = kCommonHeader;
  while (at + 4 <= len) {
    std::size_t chunkLen = readU16(packet + at + 2);
    if (chunkLen < 4 || at + chunkLen > len) return;
    fn(at, chunkLen);
    at += padded(chunkLen);
  }
}

// Calls fn(offset in the chunk, length) for each parameter of a chunk that
// carries parameters after its 4-byte header (RE-CONFIG), up to the first
// that does not fit.
template <typename Fn>
void eachParameter(const std::uint8_t* chunk, std::size_t len, Fn fn) {
  std::size_t p = 4;
  while (p + 4 <= len) {
    std::size_t paramLen = readU16(chunk + p + 2);
    if (paramLen < 4 || p + paramLen > len) return;
    fn(p, paramLen);
    p += padded(paramLen);
  }
}

}  // namespace sctp

// Our answers to the peer's stream reset requests (RFC 6525 response
// parameters) found in the packet, in a RE-CONFIG chunk of a packet of
// their own: the same common header, checksum zero. Empty when the packet
// answers none. Requests are left out: a request sent twice could reset a
// stream the peer has meanwhile given to a new channel.
std::vector<std::uint8_t> resetResponses(const std::uint8_t* packet, std::size_t len);

}  // namespace zb::rtc

#endif  // ZB_RTC_SCTP_PACKET_H_
