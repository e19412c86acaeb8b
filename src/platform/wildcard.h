// Shell-style name patterns, matched the same way on every system (Windows'
// own wildcards ignore case and treat dots specially, POSIX fnmatch does
// not exist there).
//
// Any thread may call it; it keeps no state.
#ifndef ZB_PLATFORM_WILDCARD_H_
#define ZB_PLATFORM_WILDCARD_H_

#include <string_view>

namespace zb {

// Whether pattern matches all of name, byte by byte and case-sensitively.
// '*' matches any run of bytes, also none; '?' one byte; "[...]" one byte of
// a set with ranges ("a-z"), negated by a leading '!' or '^', where a ']'
// right after the opening (or the negation) belongs to the set; a backslash
// makes the next byte literal. A '[' without its ']' is an ordinary byte.
bool matchWildcard(std::string_view pattern, std::string_view name);

}  // namespace zb

#endif  // ZB_PLATFORM_WILDCARD_H_
