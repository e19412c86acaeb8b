#include "node/store/chunk_id.h"

#include <cstddef>

namespace zb {

namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool isChunkId(std::string_view s) {
  // Ids arrive with every chunk message, so this is a direct scan rather than
  // a regular expression.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dashPlace = i == 8 || i == 13 || i == 18 || i == 23;
    if (dashPlace ? s[i] != '-' : !isHexDigit(s[i])) return false;
  }
  return true;
}

}  // namespace zb
