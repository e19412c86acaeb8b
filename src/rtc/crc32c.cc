#include "rtc/crc32c.h"

#include <nmmintrin.h>

#include <cstring>

namespace zb::rtc {

bool hardwareCrc32c() { return __builtin_cpu_supports("sse4.2"); }

__attribute__((target("sse4.2"))) std::uint32_t crc32c(const std::uint8_t* data, std::size_t len) {
  std::uint64_t crc = 0xffffffff;
  for (; len >= 8; data += 8, len -= 8) {
    std::uint64_t word;
    std::memcpy(&word, data, sizeof word);
    crc = _mm_crc32_u64(crc, word);
  }
  auto crc32 = static_cast<std::uint32_t>(crc);
  for (; len > 0; ++data, --len) crc32 = _mm_crc32_u8(crc32, *data);
  return ~crc32;
}

}  // namespace zb::rtc
