/*
 * Ties each request record to its JSON keys. Each requestFields() overload returns a table of
 * setters that write straight into the record it was given, and the small helpers above them keep
 * the shared keys and nested readers the same across requests. Nothing is read here: the work
 * happens when the table is later applied to a body.
 */
#include "node/api/requests.h"

namespace zb {

namespace {

Error fillChunks(const JsonValue& v, std::vector<AllowedChunk>& out) {
  return fillList<AllowedChunk>(v, out, [](JsonFields& f, AllowedChunk& c) {
    f.text("chunk_id", c.ChunkID).integer("size", c.Size).text("sha256", c.SHA256);
  });
}

void iceField(JsonFields& f, std::vector<IceServer>& out) {
  f.custom("ice_servers", [&out](const JsonValue& v) { return fillIceServers(v, out); });
}

// The key is a parameter because one reader serves both "offer" and "answer".
void descriptionField(JsonFields& f, std::string key, rtc::SessionDescription& out) {
  f.custom(std::move(key), [&out](const JsonValue& v) { return fillDescription(v, out); });
}

}  // namespace

// The setters refer to r and not to f, so returning the table by value leaves them valid.
JsonFields requestFields(OpenRequest& r) {
  JsonFields f;
  f.text("session_id", r.SessionID);
  descriptionField(f, "offer", r.Offer);
  iceField(f, r.ICEServers);
  f.integer("expires_at", r.ExpiresAt)
      .custom("chunks", [&r](const JsonValue& v) { return fillChunks(v, r.Chunks); })
      .text("permit_key", r.PermitKey)
      .integer("budget_bytes", r.Budget);
  return f;
}

JsonFields requestFields(ExpectRequest& r) {
  JsonFields f;
  f.custom("chunks", [&r](const JsonValue& v) { return fillChunks(v, r.Chunks); });
  return f;
}

JsonFields requestFields(LinkPullRequest& r) {
  JsonFields f;
  f.text("link_id", r.LinkID);
  iceField(f, r.ICEServers);
  return f;
}

JsonFields requestFields(LinkServeRequest& r) {
  JsonFields f;
  f.text("link_id", r.LinkID);
  descriptionField(f, "offer", r.Offer);
  f.text("permit_key", r.PermitKey);
  iceField(f, r.ICEServers);
  return f;
}

JsonFields requestFields(LinkAnswerRequest& r) {
  JsonFields f;
  descriptionField(f, "answer", r.Answer);
  return f;
}

JsonFields requestFields(LinkGetRequest& r) {
  JsonFields f;
  f.text("chunk_id", r.ChunkID)
      .integer("size", r.Size)
      .text("sha256", r.SHA256)
      .text("permit", r.Permit)
      .custom("timeout_s", [&r](const JsonValue& v) {
        // Whole and fractional numbers both pass, so 5 is stored as 5.0 and 2.5 as it is, while
        // the string "5" is a type error.
        if (!v.is_number()) return typeError(v, "timeout_s", "float64");
        r.TimeoutS = v.get<double>();
        return Error();
      });
  return f;
}

}  // namespace zb
