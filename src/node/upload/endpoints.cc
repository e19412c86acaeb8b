#include "node/upload/endpoints.h"

#include "base/hex.h"
#include "node/api/json.h"
#include "node/api/requests.h"
#include "node/channel.h"
#include "node/peer_setup.h"
#include "node/upload/upload_channel.h"

namespace zb {

namespace {

constexpr std::chrono::hours kLongestSession{6};
constexpr std::size_t kMinKeyBytes = 16;

// The session's expiry, or nullopt when it is not in the future. A
// requested expiry more than six hours ahead (or none) becomes six hours.
std::optional<WallTime> expiryFor(std::int64_t expiresAt, WallTime now) {
  using Nanoseconds = std::chrono::nanoseconds;
  const __int128 nowNs = std::chrono::duration_cast<Nanoseconds>(now.time_since_epoch()).count();
  const __int128 limitNs = nowNs + std::chrono::duration_cast<Nanoseconds>(kLongestSession).count();
  const __int128 askedNs = static_cast<__int128>(expiresAt) * 1000000000;
  if (expiresAt == 0 || askedNs > limitNs) return now + kLongestSession;
  if (askedNs <= nowNs) return std::nullopt;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(Nanoseconds(static_cast<std::int64_t>(askedNs))));
}

// Writes the refusal of a session the registry turned away: 409 for an id
// that is taken, 503 when the registry is full. False when it was admitted.
bool refused(const Admission& a, HttpResponse& res) {
  if (!a.error) return false;
  writeJSON(res, a.full ? 503 : 409, errorBody(a.error.text()));
  return true;
}

// Binds the upload protocol to a channel the uploader opened.
void attach(const std::shared_ptr<Session>& s, const std::shared_ptr<rtc::DataChannel>& dc) {
  if (dc->label() != kUploadLabel) {
    s->srv.logf("session %s: ignoring channel %q", s->id, dc->label());
    dc->close();
    return;
  }
  std::shared_ptr<Channel> ch = adaptChannel(dc);
  auto up = std::make_shared<UploadChannel>(s, ch);
  ch->onClose([up] { up->onClose(); });
  ch->onMessage([up](bool isText, std::string_view bytes) { up->onMessage(isText, bytes); });
}

// The agent learns of a session's end in one order: the state that ended
// it, then session_closed, when the connection ended it; session_closed,
// then the state "closed", when anyone else did (the agent, the janitor, a
// failed setup). The connection reports "closed" on its own thread while
// such a close runs, so that report waits for session_closed.
void onSessionState(const std::shared_ptr<Session>& s, rtc::PeerConnection& pc, rtc::PeerState state) {
  Server& srv = s->srv;
  const std::string name = rtc::stateName(state);
  auto report = [&] { srv.emit({{"event", "state"}, {"session_id", s->id}, {"state", name}}); };
  if (state == rtc::PeerState::Failed) srv.logf("session %s failed: %s", s->id, pc.failureReason());
  if (state == rtc::PeerState::Failed || state == rtc::PeerState::Closed) {
    if (srv.sessions().remove(s->id, s.get())) {
      report();
      s->close(name);
    } else {
      s->waitCloseReported();
      report();
    }
    return;
  }
  report();
  if (state == rtc::PeerState::Connected) {
    auto pair = pc.selectedCandidatePair();
    if (pair.ok()) srv.logf("session %s connected: local %s remote %s", s->id, pair->localType, pair->remoteType);
  }
}

// The session wiring, run on the new connection before the offer is
// applied. The callbacks share the session (they may outlive its place in
// the registry, to report the final "closed"); the stack drops them once the
// connection has closed. The connection itself is held weakly there, since
// it owns the callbacks.
Error wireSession(const std::shared_ptr<Session>& s, const std::shared_ptr<rtc::PeerConnection>& pc) {
  if (!s->setPeer(adaptPeer(pc))) return makeError("session closed during setup");
  std::weak_ptr<rtc::PeerConnection> weakPc = pc;
  pc->onDataChannel([s](std::shared_ptr<rtc::DataChannel> dc) { attach(s, dc); });
  pc->onStateChange([s, weakPc](rtc::PeerState state) {
    if (auto pc = weakPc.lock()) onSessionState(s, *pc, state);
  });
  return Error();
}

void openSession(Server& srv, HttpRequest& req, HttpResponse& res) {
  OpenRequest body;
  if (!decode(res, req, requestFields(body))) return;
  if (body.SessionID.empty() || body.Offer.sdp.empty()) {
    writeJSON(res, 400, errorBody("session_id and offer are required"));
    return;
  }
  std::optional<WallTime> expires = expiryFor(body.ExpiresAt, srv.clock.wallNow());
  if (!expires) {
    writeJSON(res, 400, errorBody("session already expired"));
    return;
  }
  std::optional<std::vector<std::uint8_t>> key;
  if (!body.PermitKey.empty()) {
    key = hexDecode(body.PermitKey);
    // A taken id and a full registry are refused before a bad key.
    if (!key || key->size() < kMinKeyBytes) {
      if (!refused(srv.sessions().admits(body.SessionID), res)) writeJSON(res, 400, errorBody("bad permit_key"));
      return;
    }
  }
  std::shared_ptr<Session> s = newSession(srv, body.SessionID, *expires, body.Chunks);
  if (key) s->permitKey = std::move(*key);
  s->budget = body.Budget;
  if (refused(srv.sessions().add(s), res)) return;
  auto answer = connect(srv, body.ICEServers, body.Offer,
                        [&s](const std::shared_ptr<rtc::PeerConnection>& pc) { return wireSession(s, pc); });
  if (!answer.ok()) {
    srv.sessions().evict(*s, "setup failed");
    writeJSON(res, 400, errorBody(answer.error().text()));
    return;
  }
  writeJSON(res, 200, Json::map({{"answer", descriptionJson(*answer)}}));
}

void expect(Server& srv, HttpRequest& req, HttpResponse& res) {
  std::shared_ptr<Session> s = srv.sessions().find(req.pathValue("id"));
  if (!s) {
    writeJSON(res, 404, errorBody("no such session"));
    return;
  }
  ExpectRequest body;
  if (!decode(res, req, requestFields(body))) return;
  s->allow(body.Chunks);
  writeJSON(res, 200, Json::map({{"ok", true}}));
}

void deleteSession(Server& srv, HttpRequest& req, HttpResponse& res) {
  srv.sessions().removeAndClose(req.pathValue("id"), "closed by agent");
  writeJSON(res, 200, Json::map({{"ok", true}}));
}

}  // namespace

void sessionRoutes(Server& srv, Router& r) {
  r.add("POST", "/sessions", [&srv](HttpRequest& req, HttpResponse& res) { openSession(srv, req, res); });
  r.add("POST", "/sessions/{id}/expect", [&srv](HttpRequest& req, HttpResponse& res) { expect(srv, req, res); });
  r.add("DELETE", "/sessions/{id}", [&srv](HttpRequest& req, HttpResponse& res) { deleteSession(srv, req, res); });
}

}  // namespace zb
