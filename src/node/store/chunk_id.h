// Chunk ids: UUIDs in the textual 8-4-4-4-12 hexadecimal form, accepted in
// either case. Callers lower-case an accepted id before using it as a key, a
// file name or in a message.
#ifndef ZB_NODE_STORE_CHUNK_ID_H_
#define ZB_NODE_STORE_CHUNK_ID_H_

#include <string_view>

namespace zb {

// Pure; any thread may call it.
bool isChunkId(std::string_view s);

}  // namespace zb

#endif  // ZB_NODE_STORE_CHUNK_ID_H_
