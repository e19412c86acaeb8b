#include "node/store/permit.h"

#include "base/crypto.h"
#include "base/hex.h"

namespace zb {

std::string permitMessage(std::string_view chunkId, std::int64_t size, std::string_view sha256) {
  return toLowerAscii(chunkId) + "|" + std::to_string(size) + "|" + toLowerAscii(sha256);
}

bool permitValid(std::span<const std::uint8_t> key, std::string_view chunkId, std::int64_t size,
                 std::string_view sha256, std::string_view permit) {
  if (key.empty()) return false;
  std::optional<std::vector<std::uint8_t>> given = hexDecode(permit);
  if (!given || given->size() != Digest().size()) return false;
  Digest tag = hmacSha256(key.data(), key.size(), permitMessage(chunkId, size, sha256));
  // Constant time, so a forger cannot learn from the reply time how many
  // leading bytes of a guess were right.
  return constantTimeEqual(given->data(), given->size(), tag.data(), tag.size());
}

}  // namespace zb
