// Control-API bodies, decoded into the record of each endpoint. The first
// input byte picks the record, the rest is the body. A body either fills the
// record or gets a 400 whose reply is one valid JSON object; the texts of a
// filled record come back unchanged through the node's JSON writer; STUN
// URLs and get timeouts read from it stay within their documented ranges.
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "node/api/json.h"
#include "node/api/requests.h"
#include "node/link/endpoints.h"
#include "rtc/ice_server.h"

namespace {

using zb::JsonValue;

// Everything the record holds as text, in a fixed order.
struct Texts {
  std::vector<std::string> all;
  void add(const std::string& s) { all.push_back(s); }
  void add(const zb::rtc::SessionDescription& d) {
    FUZZ_CHECK(d.type.empty() || d.type == "offer" || d.type == "answer" || d.type == "pranswer" ||
               d.type == "rollback");
    add(d.type);
    add(d.sdp);
  }
  void add(const std::vector<zb::IceServer>& servers) {
    for (const auto& s : servers) {
      for (const auto& u : s.URLs) add(u);
    }
    for (const auto& s : zb::stunServers(servers)) {
      for (const auto& u : s.urls) {
        auto ep = zb::rtc::parseStunUrl(u);
        if (ep.ok()) FUZZ_CHECK(!ep->host.empty());
      }
    }
  }
  void add(const std::vector<zb::AllowedChunk>& chunks) {
    for (const auto& c : chunks) {
      add(c.ChunkID);
      add(c.SHA256);
    }
  }
};

// Decodes body into record as the endpoint would; false, after checking
// the refusal, when the body does not decode.
template <typename R>
bool decodeInto(const std::string& body, R& record) {
  zb::HttpRequest req;
  req.body = body;
  zb::HttpResponse res;
  if (zb::decode(res, req, zb::requestFields(record))) return true;
  FUZZ_CHECK(res.status == 400);
  FUZZ_CHECK(!res.body.empty() && res.body.back() == '\n');
  auto reply = zb::parseFirstValue(res.body);
  FUZZ_CHECK(reply.ok() && reply->is_object() && reply->size() == 1 && (*reply)["error"].is_string());
  return false;
}

// The texts of the decoded record; none when the body was refused.
Texts decodeAny(std::uint8_t which, const std::string& body) {
  Texts t;
  switch (which % 6) {
    case 0: {
      zb::OpenRequest r;
      if (!decodeInto(body, r)) break;
      t.add(r.SessionID), t.add(r.Offer), t.add(r.ICEServers), t.add(r.Chunks), t.add(r.PermitKey);
      break;
    }
    case 1: {
      zb::ExpectRequest r;
      if (decodeInto(body, r)) t.add(r.Chunks);
      break;
    }
    case 2: {
      zb::LinkPullRequest r;
      if (!decodeInto(body, r)) break;
      t.add(r.LinkID), t.add(r.ICEServers);
      break;
    }
    case 3: {
      zb::LinkServeRequest r;
      if (!decodeInto(body, r)) break;
      t.add(r.LinkID), t.add(r.Offer), t.add(r.ICEServers), t.add(r.PermitKey);
      break;
    }
    case 4: {
      zb::LinkAnswerRequest r;
      if (decodeInto(body, r)) t.add(r.Answer);
      break;
    }
    case 5: {
      zb::LinkGetRequest r;
      if (!decodeInto(body, r)) break;
      auto wait = zb::getTimeout(r.TimeoutS);
      FUZZ_CHECK(wait.count() > 0 && wait <= std::chrono::seconds(600));
      t.add(r.ChunkID), t.add(r.SHA256), t.add(r.Permit);
      break;
    }
  }
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > zb::kMaxBodyBytes) return 0;
  Texts t = decodeAny(data[0], std::string(fuzzText(data + 1, size - 1)));
  if (t.all.empty()) return 0;
  // Decoded texts are valid UTF-8 (the reader refuses anything else), so
  // the writer must give every one of them back as it was.
  auto back = zb::parseFirstValue(zb::Json(t.all).text());
  FUZZ_CHECK(back.ok() && back->is_array() && back->size() == t.all.size());
  for (std::size_t i = 0; i < t.all.size(); ++i) FUZZ_CHECK((*back)[i].get<std::string>() == t.all[i]);
  return 0;
}
