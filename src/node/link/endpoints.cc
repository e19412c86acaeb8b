/*
 * Serves the agent's link requests by driving peer connection setup and handing chunk fetches to
 * the pull link. Both creating endpoints register the link first, then connect it, then exchange
 * descriptions, so a duplicate is refused before any connection is made. From registration on,
 * each failed step takes the link out again and closes it before the error is written. The pulling
 * side opens the channel and the serving side accepts it, starting a thread that runs the serve
 * loop.
 */
#include "node/link/endpoints.h"

#include "base/hex.h"
#include "base/thread.h"
#include "node/api/json.h"
#include "node/api/requests.h"
#include "node/link/pull.h"
#include "node/link/serve.h"
#include "node/peer_setup.h"
#include "node/server.h"
#include "node/store/chunk_id.h"
#include "rtc/peer_connection.h"

namespace zb {

namespace {

constexpr std::size_t kMinKeyBytes = 16;
constexpr std::chrono::seconds kDefaultGetTimeout{120};
constexpr std::chrono::seconds kLongestGetTimeout{600};

// The code lets the agent tell kinds of failure apart without parsing the text; getChunk uses this
// shape for its own failures, while decode writes its own reply.
Json getFailure(const std::string& code, const std::string& text) {
  return Json::map({{"code", code}, {"error", text}, {"ok", false}});
}

Json ok() { return Json::map({{"ok", true}}); }

// The pull link registered under id; null when there is none or it serves.
std::shared_ptr<PullLink> findPullLink(Server& srv, const std::string& id) {
  // The cast yields null for a serve link too, so answer and getChunk treat its id as unknown.
  return std::dynamic_pointer_cast<PullLink>(srv.links().find(id));
}

// A setup step failed after the connection existed: the link ends with it.
void setupFailed(const std::shared_ptr<Link>& l, HttpResponse& res, int status, const Error& err) {
  // Eviction comes before the reply, so an agent that retries with the same link_id on seeing the
  // error does not collide with the failed link.
  l->srv.links().evict(*l, "setup failed");
  writeJSON(res, status, errorBody(err.text()));
}

// Registers a new link of the given role; false when a 409 was written.
bool registerLink(const std::shared_ptr<Link>& l, HttpResponse& res) {
  if (Error e = l->srv.links().add(l).error) {
    writeJSON(res, 409, errorBody(e.text()));
    return false;
  }
  return true;
}

// Creates the link's connection and watches its state. On failure the 500
// has been written and the link taken out and closed again, so that a get
// that found it meanwhile ends at once.
std::shared_ptr<rtc::PeerConnection> connectLink(const std::shared_ptr<Link>& l,
                                                 const std::vector<IceServer>& ice, HttpResponse& res) {
  auto created = rtc::PeerConnection::create(l->srv.api, stunServers(ice));
  if (!created.ok()) {
    l->srv.links().evict(*l, "setup failed");
    writeJSON(res, 500, errorBody(created.error().text()));
    return nullptr;
  }
  std::shared_ptr<rtc::PeerConnection> pc = *created;
  // Another ender closed the link while the connection was being created. That ender already took
  // it out of the registry, so no eviction is needed here.
  if (!l->setPeer(adaptPeer(pc))) {
    writeJSON(res, 500, errorBody("link closed during setup"));
    return nullptr;
  }
  // This has to follow setPeer, because watchState calls through the stored connection.
  l->watchState();
  return pc;
}

// The serve link's handler for channels the pulling peer opens: the first
// "zb-peer-v1" channel is bound and served, any other is closed.
void acceptChannel(const std::shared_ptr<ServeLink>& l, const std::shared_ptr<rtc::DataChannel>& dc) {
  if (dc->label() != kLinkLabel) {
    dc->close();
    return;
  }
  std::shared_ptr<Channel> ch = adaptChannel(dc);
  if (!l->bindChannel(ch)) {
    dc->close();
    return;
  }
  // The thread's copy of l keeps the link alive until serve returns, even after the registry has
  // dropped it. Without a thread nothing would answer the peer, so the link is ended.
  if (Error e = startThread([l] { l->serve(); })) {
    l->srv.logf("link %s: %v", l->id, e);
    l->srv.links().evict(*l, "no serve task");
  }
}

void pull(Server& srv, HttpRequest& req, HttpResponse& res) {
  LinkPullRequest body;
  if (!decode(res, req, requestFields(body))) return;
  if (body.LinkID.empty()) {
    writeJSON(res, 400, errorBody("link_id required"));
    return;
  }
  auto l = newPullLink(srv, body.LinkID);
  if (!registerLink(l, res)) return;
  std::shared_ptr<rtc::PeerConnection> pc = connectLink(l, body.ICEServers, res);
  if (!pc) return;
  // The channel is created before the offer so that the offer describes it. Binding it here also
  // puts its callbacks in place before the peer can have seen the offer.
  auto dc = pc->createDataChannel(kLinkLabel);
  if (!dc.ok()) return setupFailed(l, res, 500, dc.error());
  l->bindChannel(adaptChannel(*dc));
  auto offer = pc->createOffer();
  if (!offer.ok()) return setupFailed(l, res, 500, offer.error());
  auto described = gather(srv, *pc, *offer);
  if (!described.ok()) return setupFailed(l, res, 500, described.error());
  writeJSON(res, 200, Json::map({{"offer", descriptionJson(*described)}}));
}

void serve(Server& srv, HttpRequest& req, HttpResponse& res) {
  LinkServeRequest body;
  if (!decode(res, req, requestFields(body))) return;
  auto key = hexDecode(body.PermitKey);
  // The null test on key must precede the size test. For example, 30 hex digits decode to 15 bytes
  // and are refused, while 32 give 16 and pass.
  if (body.LinkID.empty() || body.Offer.sdp.empty() || !key || key->size() < kMinKeyBytes) {
    writeJSON(res, 400, errorBody("link_id, offer and permit_key required"));
    return;
  }
  auto l = newServeLink(srv, body.LinkID, std::move(*key));
  if (!registerLink(l, res)) return;
  std::shared_ptr<rtc::PeerConnection> pc = connectLink(l, body.ICEServers, res);
  if (!pc) return;
  // The handler is set before the remote description is applied, so a channel opened by the peer
  // cannot arrive unhandled.
  pc->onDataChannel([l](std::shared_ptr<rtc::DataChannel> dc) { acceptChannel(l, dc); });
  // A rejected offer is the request's fault and answers 400; failures in the steps after it answer
  // 500.
  if (Error e = pc->setRemoteDescription(body.Offer)) return setupFailed(l, res, 400, e);
  auto answer = pc->createAnswer();
  if (!answer.ok()) return setupFailed(l, res, 500, answer.error());
  auto described = gather(srv, *pc, *answer);
  if (!described.ok()) return setupFailed(l, res, 500, described.error());
  writeJSON(res, 200, Json::map({{"answer", descriptionJson(*described)}}));
}

void answer(Server& srv, HttpRequest& req, HttpResponse& res) {
  std::shared_ptr<PullLink> l = findPullLink(srv, req.pathValue("id"));
  // Null covers an unknown id, a serve link and a pull link whose connection does not exist yet;
  // all three answer 404 before the body is read.
  std::shared_ptr<Peer> pc = l ? l->peer() : nullptr;
  if (!pc) {
    writeJSON(res, 404, errorBody("no such link"));
    return;
  }
  LinkAnswerRequest body;
  if (!decode(res, req, requestFields(body))) return;
  if (Error e = pc->setRemoteDescription(body.Answer)) {
    // A rejected answer ends the link, so the agent has to begin again with a new pull.
    srv.links().evict(*l, "bad answer");
    writeJSON(res, 400, errorBody(e.text()));
    return;
  }
  writeJSON(res, 200, ok());
}

void getChunk(Server& srv, HttpRequest& req, HttpResponse& res) {
  std::shared_ptr<PullLink> l = findPullLink(srv, req.pathValue("id"));
  if (!l) {
    writeJSON(res, 404, getFailure("CLOSED", "no such link"));
    return;
  }
  LinkGetRequest body;
  if (!decode(res, req, requestFields(body))) return;
  // Size must lie within 1..maxChunk. Of the SHA256 text only the length, 64 characters, is
  // checked here.
  if (!isChunkId(body.ChunkID) || body.Size <= 0 || body.Size > srv.maxChunk || body.SHA256.size() != 64) {
    writeJSON(res, 400, getFailure("PROTOCOL", "bad request"));
    return;
  }
  // The deadline is fixed before the fetch starts, so time spent in any of its stages counts
  // against the same limit.
  auto deadline = std::chrono::steady_clock::now() + getTimeout(body.TimeoutS);
  // The HTTP server raises it when the agent's connection goes away.
  std::shared_ptr<Signal> abandoned = req.abandoned ? req.abandoned : std::make_shared<Signal>();
  Error err = l->get(*abandoned, deadline, body.ChunkID, body.Size, body.SHA256, body.Permit);
  if (err) {
    // A fetch that fails still answers 200; the agent has to read ok and code in the body. Only an
    // unknown link or a bad request gets an error status.
    writeJSON(res, 200, getFailure(err.code(), err.text()));
    return;
  }
  // The event carries the id in lower case whatever case the agent sent.
  srv.emit({{"event", "pulled"}, {"link_id", l->id}, {"chunk_id", toLowerAscii(body.ChunkID)}, {"size", body.Size}});
  writeJSON(res, 200, ok());
}

void linkState(Server& srv, HttpRequest& req, HttpResponse& res) {
  std::shared_ptr<Link> l = srv.links().find(req.pathValue("id"));
  if (!l) {
    writeJSON(res, 404, errorBody("no such link"));
    return;
  }
  writeJSON(res, 200, Json::map({{"role", l->role}, {"state", l->state()}}));
}

void deleteLink(Server& srv, HttpRequest& req, HttpResponse& res) {
  // The result of the removal is not looked at: deleting an unknown or already ended link also
  // answers 200, so the agent can repeat a delete.
  srv.links().removeAndClose(req.pathValue("id"), "closed by agent");
  writeJSON(res, 200, ok());
}

}  // namespace

// For example, 0.5 gives 500000000 ns and 600 is kept, while 601, 0 and negative values give 120
// s. Too long a wait is thus replaced by the default, not cut to 600 s.
std::chrono::nanoseconds getTimeout(double seconds) {
  const double ns = seconds * 1e9;
  // 2^63 and beyond do not fit a 64-bit count; the comparisons are also
  // false for NaN.
  if (!(ns >= 1 && ns < 9223372036854775808.0)) return kDefaultGetTimeout;
  // The range test has to come first, since converting a double that does not fit the integer type
  // is undefined behaviour.
  std::chrono::nanoseconds t(static_cast<std::int64_t>(ns));
  return t <= kLongestGetTimeout ? t : std::chrono::nanoseconds(kDefaultGetTimeout);
}

// The handlers capture srv by reference, so the server must outlive the router's use of them.
void linkRoutes(Server& srv, Router& r) {
  r.add("POST", "/links/pull", [&srv](HttpRequest& req, HttpResponse& res) { pull(srv, req, res); });
  r.add("POST", "/links/serve", [&srv](HttpRequest& req, HttpResponse& res) { serve(srv, req, res); });
  r.add("POST", "/links/{id}/answer", [&srv](HttpRequest& req, HttpResponse& res) { answer(srv, req, res); });
  r.add("POST", "/links/{id}/get", [&srv](HttpRequest& req, HttpResponse& res) { getChunk(srv, req, res); });
  r.add("GET", "/links/{id}", [&srv](HttpRequest& req, HttpResponse& res) { linkState(srv, req, res); });
  r.add("DELETE", "/links/{id}", [&srv](HttpRequest& req, HttpResponse& res) { deleteLink(srv, req, res); });
}

}  // namespace zb
