#include "rtc/sctp_packet.h"

#include <algorithm>

namespace zb::rtc {

namespace {

constexpr std::size_t kCommonHeader = 12;

std::size_t u16(const std::uint8_t* p) { return static_cast<std::size_t>(p[0] << 8 | p[1]); }

}  // namespace

bool plainSackOnly(const std::uint8_t* packet, std::size_t len) {
  constexpr std::uint8_t kSack = 3, kNrSack = 16;
  std::size_t at = kCommonHeader;
  if (len < at + 4) return false;
  while (at + 4 <= len) {
    std::size_t chunkLen = u16(packet + at + 2);
    if (chunkLen < 4 || at + chunkLen > len) return false;
    // After type, flags, length, cumulative ack and window: the counts of
    // gap blocks and duplicates (an NR-SACK has its NR gap count between).
    std::size_t counts = packet[at] == kSack ? 2 : packet[at] == kNrSack ? 3 : 0;
    if (counts == 0 || chunkLen < 12 + 2 * counts) return false;
    for (std::size_t i = 0; i < counts; ++i) {
      if (u16(packet + at + 12 + 2 * i) != 0) return false;
    }
    at += (chunkLen + 3) & ~std::size_t{3};
  }
  return true;
}

std::vector<std::uint8_t> resetResponses(const std::uint8_t* packet, std::size_t len) {
  constexpr std::uint8_t kReconfig = 130;
  constexpr std::size_t kResetResponse = 16;
  std::vector<std::uint8_t> params;
  std::size_t at = kCommonHeader;
  while (at + 4 <= len) {
    std::size_t chunkLen = u16(packet + at + 2);
    if (chunkLen < 4 || at + chunkLen > len) break;
    for (std::size_t p = at + 4; packet[at] == kReconfig && p + 4 <= at + chunkLen;) {
      std::size_t paramLen = u16(packet + p + 2);
      if (paramLen < 4 || p + paramLen > at + chunkLen) break;
      if (u16(packet + p) == kResetResponse) {
        params.insert(params.end(), packet + p, packet + p + paramLen);
        params.resize((params.size() + 3) & ~std::size_t{3}, 0);
      }
      p += (paramLen + 3) & ~std::size_t{3};
    }
    at += (chunkLen + 3) & ~std::size_t{3};
  }
  if (params.empty()) return {};
  std::vector<std::uint8_t> out(packet, packet + kCommonHeader);
  std::fill(out.begin() + 8, out.end(), 0);
  std::size_t chunkLen = 4 + params.size();
  out.insert(out.end(), {kReconfig, 0, static_cast<std::uint8_t>(chunkLen >> 8), static_cast<std::uint8_t>(chunkLen)});
  out.insert(out.end(), params.begin(), params.end());
  return out;
}

}  // namespace zb::rtc
