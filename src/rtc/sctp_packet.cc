#include "rtc/sctp_packet.h"

namespace zb::rtc {

bool plainSackOnly(const std::uint8_t* packet, std::size_t len) {
  constexpr std::size_t kCommonHeader = 12;
  constexpr std::uint8_t kSack = 3, kNrSack = 16;
  auto u16 = [packet](std::size_t at) { return static_cast<std::size_t>(packet[at] << 8 | packet[at + 1]); };
  std::size_t at = kCommonHeader;
  if (len < at + 4) return false;
  while (at + 4 <= len) {
    std::size_t chunkLen = u16(at + 2);
    if (chunkLen < 4 || at + chunkLen > len) return false;
    // After type, flags, length, cumulative ack and window: the counts of
    // gap blocks and duplicates (an NR-SACK has its NR gap count between).
    std::size_t counts = packet[at] == kSack ? 2 : packet[at] == kNrSack ? 3 : 0;
    if (counts == 0 || chunkLen < 12 + 2 * counts) return false;
    for (std::size_t i = 0; i < counts; ++i) {
      if (u16(at + 12 + 2 * i) != 0) return false;
    }
    at += (chunkLen + 3) & ~std::size_t{3};
  }
  return true;
}

}  // namespace zb::rtc
