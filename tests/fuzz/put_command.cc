// "PUT" commands arrive from uploaders on every upload channel. A command
// is refused as PROTOCOL or read into an id, a size and, in the long form, a
// SHA-256 and a permit, all in the form the rest of the node expects.
#include <cctype>

#include "fuzz_check.h"
#include "node/store/chunk_id.h"
#include "node/upload/upload_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto cmd = zb::parsePut(fuzzText(data, size));
  if (!cmd.ok()) {
    FUZZ_CHECK(cmd.error().code() == "PROTOCOL");
    return 0;
  }
  const zb::PutCommand& c = cmd.value();
  FUZZ_CHECK(zb::isChunkId(c.chunkId));
  for (char ch : c.chunkId) FUZZ_CHECK(!std::isupper(static_cast<unsigned char>(ch)));
  FUZZ_CHECK(c.size > 0);
  FUZZ_CHECK(c.sha256.empty() == c.permit.empty());
  FUZZ_CHECK(c.sha256.empty() || (c.sha256.size() == 64 && c.permit.size() == 64));
  return 0;
}
