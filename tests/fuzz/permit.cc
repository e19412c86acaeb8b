// Permit keys and permits come from the agent and from peers as hex text.
// Decoding and encoding must agree, and a permit must be valid exactly when
// it is the tag of its chunk under the key, in either letter case.
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/hex.h"
#include "fuzz_check.h"
#include "node/store/permit.h"

namespace {

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzzText(data, size);
  auto bytes = zb::hexDecode(text);
  if (bytes) {
    FUZZ_CHECK(bytes->size() * 2 == text.size());
    FUZZ_CHECK(zb::hexEncode(*bytes) == zb::toLowerAscii(text));
  }
  FUZZ_CHECK(*zb::hexDecode(zb::hexEncode(data, size)) == std::vector<std::uint8_t>(data, data + size));

  // The input is also a key; the fields of the chunk are cut from it too.
  std::vector<std::uint8_t> key(data, data + size);
  std::string id(text.substr(0, 36));
  std::string sha(text.substr(size / 2));
  const std::int64_t chunkSize = static_cast<std::int64_t>(size) * 977 - 3;
  zb::Digest tag = zb::hmacSha256(key.data(), key.size(), zb::permitMessage(id, chunkSize, sha));
  std::string good = zb::hexEncode(tag.data(), tag.size());
  bool keyed = !key.empty();
  FUZZ_CHECK(zb::permitValid(key, id, chunkSize, sha, good) == keyed);
  FUZZ_CHECK(zb::permitValid(key, upper(id), chunkSize, upper(sha), upper(good)) == keyed);
  FUZZ_CHECK(!zb::permitValid(key, id, chunkSize + 1, sha, good));
  FUZZ_CHECK(!zb::permitValid(key, id, chunkSize, sha, text));
  return 0;
}
