/*
 * Turns the agent's JSON into ICE servers and session descriptions, and brings a peer connection
 * to a local description ready to send. An offer passes through wiring, remote description,
 * answer, local description and the gathering wait, stopping at the first error. gather() joins
 * that path at the local description, for a connection its caller already has.
 */
#include "node/peer_setup.h"

#include "base/hex.h"
#include "node/server.h"

namespace zb {

Error fillIceServers(const JsonValue& v, std::vector<IceServer>& out) {
  return fillList<IceServer>(v, out, [](JsonFields& f, IceServer& s) {
    f.custom("urls", [&s](const JsonValue& urls) {
      if (!urls.is_array()) return typeError(urls, "urls", "[]string");
      s.URLs.clear();
      for (const auto& u : urls) {
        // A null entry becomes an empty string, which stunServers() later drops because it lacks
        // the "stun:" prefix.
        if (u.is_null()) {
          s.URLs.emplace_back();
          continue;
        }
        if (!u.is_string()) return typeError(u, "urls", "string");
        s.URLs.push_back(u.get<std::string>());
      }
      return Error();
    });
  });
}

Error fillDescription(const JsonValue& v, rtc::SessionDescription& out) {
  JsonFields f;
  f.customWithNull("type", [&out](const JsonValue& type) {
    if (!type.is_string() && !type.is_null()) return typeError(type, "type", "string");
    std::string name = type.is_string() ? toLowerAscii(type.get<std::string>()) : "";
    if (name != "offer" && name != "pranswer" && name != "answer" && name != "rollback") return makeError("unknown");
    // Stores the lower-cased name, so "Offer" is kept as "offer", the spelling descriptionJson()
    // compares against.
    out.type = name;
    return Error();
  });
  f.text("sdp", out.sdp);
  return f.fill(v);
}

Json descriptionJson(const rtc::SessionDescription& d) {
  const std::string& t = d.type;
  bool known = t == "offer" || t == "pranswer" || t == "answer" || t == "rollback";
  return Json::object({{"type", known ? t : "unknown"}, {"sdp", d.sdp}});
}

std::vector<rtc::IceServer> stunServers(const std::vector<IceServer>& servers) {
  std::vector<rtc::IceServer> out;
  for (const IceServer& s : servers) {
    rtc::IceServer kept;
    for (const std::string& url : s.URLs) {
      if (url.starts_with("stun:")) kept.urls.push_back(url);
    }
    if (!kept.urls.empty()) out.push_back(std::move(kept));
  }
  return out;
}

namespace {

rtc::SessionDescription waitForGathering(Server& srv, rtc::PeerConnection& pc, Signal& complete) {
  // Running out of time is not an error: the wait's result is ignored and the description is read
  // as it then stands.
  complete.wait(std::chrono::steady_clock::now() + srv.gatherWait);
  return pc.localDescription();
}

}  // namespace

Result<rtc::SessionDescription> connect(Server& srv, const std::vector<IceServer>& ice,
                                        const rtc::SessionDescription& offer, const ConnectionWiring& wire) {
  auto created = rtc::PeerConnection::create(srv.api, stunServers(ice));
  if (!created.ok()) return created.error();
  std::shared_ptr<rtc::PeerConnection> pc = *created;
  // An error return from here on drops this reference without calling close() on the connection.
  if (Error e = wire(pc)) return e;
  if (Error e = pc->setRemoteDescription(offer)) return wrapError("remote description: ", e);
  auto answer = pc->createAnswer();
  if (!answer.ok()) return wrapError("answer: ", answer.error());
  // Fetched before setLocalDescription(), which starts gathering, so that a completion arriving at
  // once is not missed.
  std::shared_ptr<Signal> complete = pc->gatheringComplete();
  if (Error e = pc->setLocalDescription(*answer)) return wrapError("local description: ", e);
  return waitForGathering(srv, *pc, *complete);
}

Result<rtc::SessionDescription> gather(Server& srv, rtc::PeerConnection& pc, const rtc::SessionDescription& local) {
  std::shared_ptr<Signal> complete = pc.gatheringComplete();
  if (Error e = pc.setLocalDescription(local)) return e;
  return waitForGathering(srv, pc, *complete);
}

}  // namespace zb
