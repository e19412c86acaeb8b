/*
 * Binds the JSON keys of every control request to the members of its record. A requestFields()
 * overload only builds the jsonFields table; decode() later runs it against a body, and each
 * setter then writes into the record through a reference. Nested lists and descriptions go through
 * the helpers at the top.
 */
#include "node/api_requests.h"

namespace zb {

namespace {

// fillList() empties out first, so a repeated "chunks" key replaces the earlier list. Each element
// starts from a fresh record, and a bad element ends the reading with its error.
Error fillChunks(const jsonValue& v, std::vector<allowedChunk>& out) {
  return fillList<allowedChunk>(v, out, [](jsonFields& f, allowedChunk& c) {
    f.text("chunk_id", c.ChunkID).integer("size", c.Size).text("sha256", c.SHA256);
  });
}

void iceField(jsonFields& f, std::vector<iceServer>& out) {
  f.custom("ice_servers", [&out](const jsonValue& v) { return fillIceServers(v, out); });
}

void descriptionField(jsonFields& f, std::string key, rtc::SessionDescription& out) {
  f.custom(std::move(key), [&out](const jsonValue& v) { return fillDescription(v, out); });
}

}  // namespace

jsonFields requestFields(openRequest& r) {
  jsonFields f;
  f.text("session_id", r.SessionID);
  descriptionField(f, "offer", r.Offer);
  iceField(f, r.ICEServers);
  f.integer("expires_at", r.ExpiresAt)
      .custom("chunks", [&r](const jsonValue& v) { return fillChunks(v, r.Chunks); })
      .text("permit_key", r.PermitKey)
      .integer("budget_bytes", r.Budget);
  return f;
}

jsonFields requestFields(expectRequest& r) {
  jsonFields f;
  f.custom("chunks", [&r](const jsonValue& v) { return fillChunks(v, r.Chunks); });
  return f;
}

jsonFields requestFields(linkPullRequest& r) {
  jsonFields f;
  f.text("link_id", r.LinkID);
  iceField(f, r.ICEServers);
  return f;
}

jsonFields requestFields(linkServeRequest& r) {
  jsonFields f;
  f.text("link_id", r.LinkID);
  descriptionField(f, "offer", r.Offer);
  f.text("permit_key", r.PermitKey);
  iceField(f, r.ICEServers);
  return f;
}

jsonFields requestFields(linkAnswerRequest& r) {
  jsonFields f;
  descriptionField(f, "answer", r.Answer);
  return f;
}

jsonFields requestFields(linkGetRequest& r) {
  jsonFields f;
  f.text("chunk_id", r.ChunkID)
      .integer("size", r.Size)
      .text("sha256", r.SHA256)
      .text("permit", r.Permit)
      .custom("timeout_s", [&r](const jsonValue& v) {
        // Called only for non-null values, so a null or missing "timeout_s" leaves TimeoutS at 0.
        // Integers are numbers too: 5 becomes 5.0.
        if (!v.is_number()) return typeError(v, "timeout_s", "float64");
        r.TimeoutS = v.get<double>();
        return Error();
      });
  return f;
}

}  // namespace zb
