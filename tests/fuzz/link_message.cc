// The text messages of the link protocol: requests a serving node reads
// ("GET ..."), and data headers and refusals a pulling node reads. The first
// input byte picks the side; a request is checked against a fixed key.
#include <cctype>
#include <vector>

#include "fuzz_check.h"
#include "node/link/pull.h"
#include "node/link/serve.h"
#include "node/store/chunk_id.h"

namespace {

const std::vector<std::uint8_t> kKey(16, 0x5a);
constexpr std::int64_t kMaxChunk = 9437184;

void serveSide(std::string_view text) {
  auto req = zb::readServeRequest(text, kKey, kMaxChunk);
  if (!req.ok()) {
    FUZZ_CHECK(req.error().code() == "PROTOCOL");
    return;
  }
  FUZZ_CHECK(zb::isChunkId(req->chunkID));
  for (char ch : req->chunkID) FUZZ_CHECK(!std::isupper(static_cast<unsigned char>(ch)));
  const std::string& code = req->errCode;
  FUZZ_CHECK(code.empty() || code == "SIZE" || code == "NOT_ALLOWED");
  if (code.empty()) FUZZ_CHECK(req->size > 0 && req->size <= kMaxChunk);
}

void pullSide(std::string_view text) {
  zb::ServeReply r = zb::readServeReply(text);
  switch (r.kind) {
    case zb::ServeReply::Kind::Data:
      FUZZ_CHECK(!r.chunkId.empty() && r.code.empty());
      break;
    case zb::ServeReply::Kind::Refusal:
      FUZZ_CHECK(!r.chunkId.empty() && !r.code.empty() && !r.size);
      break;
    case zb::ServeReply::Kind::Other:
      FUZZ_CHECK(r.chunkId.empty() && r.code.empty() && !r.size);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text = fuzzText(data + 1, size - 1);
  if (data[0] & 1) {
    serveSide(text);
  } else {
    pullSide(text);
  }
  return 0;
}
