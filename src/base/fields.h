// Splitting protocol text into fields at runs of white space: ASCII space,
// tab, line feed, vertical tab, form feed, carriage return, and in non-ASCII
// text the other Unicode white-space characters. White space at either end
// is ignored. Bytes that are not valid UTF-8 count as field characters.
#ifndef ZB_BASE_FIELDS_H_
#define ZB_BASE_FIELDS_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zb {

std::vector<std::string_view> splitFields(std::string_view text);

// A base-10 signed 64-bit integer with an optional leading sign; nullopt on
// any other character, an empty text or overflow.
std::optional<std::int64_t> parseDecimal(std::string_view s);

}  // namespace zb

#endif  // ZB_BASE_FIELDS_H_
