#include "node/link/link.h"

#include "base/format.h"

namespace zb {

Link::Link(Server& s, std::string linkId, std::string linkRole)
    : id(std::move(linkId)), role(std::move(linkRole)), srv(s), lastSeen_(s.clock.steadyNow()) {}

std::shared_ptr<Link> newLink(Server& srv, std::string id, std::string role) {
  return std::make_shared<Link>(srv, std::move(id), std::move(role));
}

void Link::touch() {
  std::lock_guard<std::mutex> g(mu);
  lastSeen_ = srv.clock.steadyNow();
}

std::chrono::nanoseconds Link::idleFor() {
  std::lock_guard<std::mutex> g(mu);
  if (!pending.empty()) return std::chrono::nanoseconds(0);
  return srv.clock.steadyNow() - lastSeen_;
}

void Link::setState(const std::string& name) {
  {
    std::lock_guard<std::mutex> g(mu);
    state_ = name;
  }
  srv.emit({{"event", "link_state"}, {"link_id", id}, {"role", role}, {"state", name}});
}

std::string Link::state() {
  std::lock_guard<std::mutex> g(mu);
  return state_;
}

void Link::close(const std::string& reason) {
  std::map<std::string, std::shared_ptr<PullReq>> failed;
  std::shared_ptr<PullReq> receiving;
  std::shared_ptr<LinkPeer> pc;
  {
    std::lock_guard<std::mutex> g(mu);
    if (closed) return;
    closed = true;
    failed.swap(pending);
    receiving.swap(cur);
    pc = pc_;
  }
  dead.raise();
  if (receiving && receiving->in) receiving->in->discard();
  const Error err = codedError("CLOSED", format("link closed: %s", reason));
  for (auto& [chunkId, req] : failed) req->done.put(err);
  if (pc) pc->close();
  setState("closed");
}

bool Link::setPeer(std::shared_ptr<LinkPeer> pc) {
  {
    std::lock_guard<std::mutex> g(mu);
    if (!closed) {
      pc_ = std::move(pc);
      return true;
    }
  }
  pc->close();
  return false;
}

std::shared_ptr<LinkPeer> Link::peer() {
  std::lock_guard<std::mutex> g(mu);
  return pc_;
}

void Link::watchState() {
  // The connection's callbacks hold the link: a state report may come after
  // the registry let go of it. The stack drops them once the connection has
  // closed, which ends the cycle.
  peer()->onStateChange([self = shared_from_this()](rtc::PeerState s) { self->onPeerState(s); });
}

void Link::onPeerState(rtc::PeerState s) {
  const std::string name = rtc::stateName(s);
  setState(name);
  if (s == rtc::PeerState::Connected) {
    auto pair = peer()->selectedCandidatePair();
    if (pair.ok()) srv.logf("link %s (%s) connected: local %s remote %s", id, role, pair->localType, pair->remoteType);
  }
  if (s == rtc::PeerState::Failed) srv.logf("link %s (%s) failed: %s", id, role, peer()->failureReason());
  if (s == rtc::PeerState::Failed || s == rtc::PeerState::Closed) {
    srv.links().removeAndClose(id, name, this);
  }
}

bool Link::bindChannel(const std::shared_ptr<LinkChannel>& ch) {
  {
    std::lock_guard<std::mutex> g(mu);
    if (dc_) return false;
    dc_ = ch;
  }
  ch->setLowThreshold(kSendLowWater);
  // The channel's callbacks hold the link; the link reaches the stack's
  // channel only weakly (adaptChannel), so this makes no cycle.
  auto self = shared_from_this();
  // Setting the flag never waits, so the stack's thread is not held up.
  ch->onLow([self] { self->drained.set(); });
  ch->onOpen([self] { self->opened.raise(); });
  ch->onClose([self] {
    self->srv.links().removeAndClose(self->id, "channel closed", self.get());
  });
  return true;
}

std::shared_ptr<LinkChannel> Link::channel() {
  std::lock_guard<std::mutex> g(mu);
  return dc_;
}

Error Link::waitDrain() {
  std::shared_ptr<LinkChannel> ch = channel();
  if (!ch) return Error();
  std::uint64_t least = ch->bufferedAmount();
  auto progressed = srv.clock.steadyNow();
  for (;;) {
    const std::uint64_t backlog = ch->bufferedAmount();
    if (backlog <= kSendHighWater) return Error();
    if (backlog < least) {
      least = backlog;
      progressed = srv.clock.steadyNow();
    } else if (srv.clock.steadyNow() - progressed > kSendStallLimit) {
      return codedError("STALLED", format("no progress for %ds", kSendStallLimit.count()));
    }
    // A fresh second per wait: a low report the stack never sends (or one
    // consumed by an earlier wait) costs at most a second.
    auto retest = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    if (waitAny({&dead, &drained}, retest) == 0) return codedError("CLOSED", "link closed");
  }
}

}  // namespace zb
