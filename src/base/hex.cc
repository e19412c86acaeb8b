/*
 * Converts bytes to hexadecimal text and back, two digits per byte with the high half first, and
 * lower-cases ASCII letters.
 */
#include "base/hex.h"

namespace zb {

namespace {
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Lies outside 0 to 15, so hexDecode can tell a bad character from the digit 0.
  return -1;
}
}  // namespace

std::string hexEncode(const void* data, std::size_t len) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::string out(len * 2, '0');
  for (std::size_t i = 0; i < len; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0x0f];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  // Empty text passes the length test and gives an empty vector, not nullopt.
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = digitValue(text[2 * i]);
    int lo = digitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "7f" this is 7 << 4 | 15, which is 127.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // The explicit range test keeps the result independent of the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace zb
