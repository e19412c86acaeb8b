// Permits: an HMAC-SHA256 tag over a chunk's id, size and SHA-256, made by
// whoever holds the permit key the agent gave the node. A permit authorises
// that one chunk under that key, as often as it is presented: it carries no
// expiry and no nonce. The node only checks permits; it never makes one.
//
// Both functions are pure; any thread may call them without a lock.
#ifndef ZB_NODE_STORE_PERMIT_H_
#define ZB_NODE_STORE_PERMIT_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zb {

// The text the tag covers: "<id>|<size>|<sha256>" with the id and SHA-256
// lower-cased, so callers may pass either case.
std::string permitMessage(std::string_view chunkId, std::int64_t size, std::string_view sha256);

// Whether permit (64 hexadecimal digits, either case) is the tag of that
// chunk under key. An empty key means there is no key and refuses every
// permit. Sessions pass their permit key, serving links their link key.
bool permitValid(std::span<const std::uint8_t> key, std::string_view chunkId, std::int64_t size,
                 std::string_view sha256, std::string_view permit);

}  // namespace zb

#endif  // ZB_NODE_STORE_PERMIT_H_
