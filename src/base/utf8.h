// UTF-8 validation shared by the JSON writer and the text quoting of log lines.
#ifndef ZB_BASE_UTF8_H_
#define ZB_BASE_UTF8_H_

#include <cstddef>
#include <string_view>

namespace zb {

// Length of the valid UTF-8 sequence at the start of s (1 to 4), or 0 when s
// is empty or does not start with one (stray continuation byte, overlong
// form, surrogate, value above U+10FFFF, or a cut-off sequence).
std::size_t utf8SequenceLength(std::string_view s);

// Decodes the valid sequence of length n at the start of s.
char32_t utf8Decode(std::string_view s, std::size_t n);

}  // namespace zb

#endif  // ZB_BASE_UTF8_H_
