#include "platform/wildcard.h"

namespace zb {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

// The set that starts at pattern[open] ('['): whether it holds ch, and the
// index past its ']'. kNone when the set is not closed.
std::size_t matchSet(std::string_view pattern, std::size_t open, char ch, bool& holds) {
  std::size_t i = open + 1;
  const bool negated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
  if (negated) ++i;
  const auto uch = static_cast<unsigned char>(ch);
  bool found = false;
  for (bool first = true; i < pattern.size(); first = false) {
    if (pattern[i] == ']' && !first) {
      holds = found != negated;
      return i + 1;
    }
    if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
    const auto lo = static_cast<unsigned char>(pattern[i++]);
    unsigned char hi = lo;
    if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
      i += pattern[i + 1] == '\\' && i + 2 < pattern.size() ? 2 : 1;
      hi = static_cast<unsigned char>(pattern[i++]);
    }
    if (lo <= uch && uch <= hi) found = true;
  }
  return kNone;
}

// How many pattern bytes, starting at p, the one byte ch consumes; 0 when
// the element at p does not match it. Not called for '*'.
std::size_t matchOne(std::string_view pattern, std::size_t p, char ch) {
  switch (pattern[p]) {
    case '?':
      return 1;
    case '[': {
      bool holds = false;
      std::size_t end = matchSet(pattern, p, ch, holds);
      if (end != kNone) return holds ? end - p : 0;
      return ch == '[' ? 1 : 0;
    }
    case '\\':
      if (p + 1 < pattern.size()) return pattern[p + 1] == ch ? 2 : 0;
      return ch == '\\' ? 1 : 0;
    default:
      return pattern[p] == ch ? 1 : 0;
  }
}

}  // namespace

bool matchWildcard(std::string_view pattern, std::string_view name) {
  // On a mismatch, the last star takes one more byte and matching resumes
  // after it; earlier stars never need to be revisited.
  std::size_t p = 0, n = 0;
  std::size_t starP = kNone, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = ++p;
      starN = n;
      continue;
    }
    if (p < pattern.size()) {
      if (std::size_t len = matchOne(pattern, p, name[n]); len > 0) {
        p += len;
        ++n;
        continue;
      }
    }
    if (starP == kNone) return false;
    p = starP;
    n = ++starN;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace zb
