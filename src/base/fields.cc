/*
 * Cuts text into its words by testing for white space at each position, and reads signed decimal
 * numbers with the overflow test made ahead of each step.
 */
#include "base/fields.h"

#include <limits>

#include "base/utf8.h"

namespace zb {

namespace {

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

// Length of the white-space character at the start of s, or 0.
std::size_t spaceAt(std::string_view s) {
  // Reads s[0], so s must not be empty; splitFields calls this only while i is below the size.
  auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  std::size_t n = utf8SequenceLength(s);
  return n > 0 && isUnicodeSpace(utf8Decode(s, n)) ? n : 0;
}

}  // namespace

// The returned views point into text, so its storage must outlive them.
std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool inField = false;
  while (i < text.size()) {
    std::size_t sp = spaceAt(text.substr(i));
    if (sp > 0) {
      if (inField) out.push_back(text.substr(start, i - start));
      inField = false;
      i += sp;
      continue;
    }
    if (!inField) {
      start = i;
      inField = true;
    }
    // Stepping by single bytes is enough inside a multi-byte character: a continuation byte starts
    // no valid sequence, so spaceAt gives 0 for it.
    ++i;
  }
  if (inField) out.push_back(text.substr(start));
  return out;
}

std::optional<std::int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number: its range is one larger.
  std::int64_t v = 0;
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Tests before multiplying, because signed overflow is undefined. With v at
    // -922337203685477580, d = 8 gives that same limit and passes, reaching the minimum; d = 9
    // gives -922337203685477579, so v is below it and the text is refused.
    if (v < (min + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign is
    // refused.
    if (v == min) return std::nullopt;
    v = -v;
  }
  return v;
}

}  // namespace zb
