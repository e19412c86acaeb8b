#include "rtc/crc32c.h"

#include <nmmintrin.h>
#include <wmmintrin.h>

#include <cstring>

namespace zb::rtc {

namespace {

// The CRC32 instruction takes three cycles to give its result but can start
// one every cycle, so three independent runs over three consecutive blocks
// go about three times as fast as one run over all of them. The three sums
// are then joined: a sum is carried over n further bytes (of zeros) by
// multiplying it by x^(8n) modulo the polynomial, and XORed with the sum of
// those bytes. Blocks of 128 bytes make three rounds of a 1200-byte packet.
constexpr std::size_t kBlock = 128;
constexpr std::uint32_t kPolynomial = 0x82f63b78;  // reflected

// x^n modulo the polynomial, in the reflected form of the CRC registers
// (bit 31 stands for x^0): n multiplications by x, each a shift right that
// folds x^32 back in.
constexpr std::uint32_t xPower(std::size_t n) {
  std::uint32_t v = 0x80000000;
  for (; n > 0; --n) v = (v >> 1) ^ ((v & 1) != 0 ? kPolynomial : 0);
  return v;
}

// The carry-less product of two reflected 32-bit values is their product
// times x (the reflection leaves a bit of room at the bottom), and the
// instruction's reduction of a 64-bit value multiplies by x^32 more: a
// factor of x^(8n - 33) makes the whole x^(8n).
constexpr std::uint64_t kShiftOne = xPower(8 * kBlock - 33);
constexpr std::uint64_t kShiftTwo = xPower(16 * kBlock - 33);

__attribute__((target("sse4.2,pclmul"))) std::uint64_t carry(std::uint64_t crc, std::uint64_t factor) {
  __m128i product = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(crc)),
                                         _mm_cvtsi64_si128(static_cast<long long>(factor)), 0);
  return _mm_crc32_u64(0, static_cast<std::uint64_t>(_mm_cvtsi128_si64(product)));
}

std::uint64_t load(const std::uint8_t* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Set while static objects are made, perhaps before the compiler's own
// look at the processor: hence the explicit init.
const bool kCarryless = (__builtin_cpu_init(), __builtin_cpu_supports("pclmul"));

}  // namespace

bool hardwareCrc32c() { return __builtin_cpu_supports("sse4.2"); }

__attribute__((target("sse4.2,pclmul"))) std::uint32_t crc32c(const std::uint8_t* data, std::size_t len) {
  std::uint64_t crc = 0xffffffff;
  for (; kCarryless && len >= 3 * kBlock; data += 3 * kBlock, len -= 3 * kBlock) {
    std::uint64_t a = crc, b = 0, c = 0;
    for (std::size_t i = 0; i < kBlock; i += 8) {
      a = _mm_crc32_u64(a, load(data + i));
      b = _mm_crc32_u64(b, load(data + kBlock + i));
      c = _mm_crc32_u64(c, load(data + 2 * kBlock + i));
    }
    crc = carry(a, kShiftTwo) ^ carry(b, kShiftOne) ^ c;
  }
  for (; len >= 8; data += 8, len -= 8) crc = _mm_crc32_u64(crc, load(data));
  auto crc32 = static_cast<std::uint32_t>(crc);
  for (; len > 0; ++data, --len) crc32 = _mm_crc32_u8(crc32, *data);
  return ~crc32;
}

}  // namespace zb::rtc
