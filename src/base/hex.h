// Hexadecimal coding. Encoding writes lower case; decoding accepts either case.
#ifndef ZB_BASE_HEX_H_
#define ZB_BASE_HEX_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zb {

std::string hexEncode(const void* data, std::size_t len);
inline std::string hexEncode(const std::vector<std::uint8_t>& b) { return hexEncode(b.data(), b.size()); }

// Bytes of an even-length text of hexadecimal digits; nullopt for an odd
// length or any other character.
std::optional<std::vector<std::uint8_t>> hexDecode(std::string_view text);

// ASCII lower-casing; other bytes pass unchanged.
std::string toLowerAscii(std::string_view s);

}  // namespace zb

#endif  // ZB_BASE_HEX_H_
