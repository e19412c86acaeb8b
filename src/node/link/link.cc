#include "node/link/link.h"

#include "base/format.h"
#include "node/server.h"

namespace zb {

Link::Link(Server& s, std::string linkId, std::string linkRole)
    : PeerRecord(s, std::move(linkId)), role(std::move(linkRole)) {}

void Link::setState(const std::string& name) {
  {
    MutexLock g(mu_);
    state_ = name;
  }
  srv.emit({{"event", "link_state"}, {"link_id", id}, {"role", role}, {"state", name}});
}

std::string Link::state() {
  MutexLock g(mu_);
  return state_;
}

void Link::afterClose() { setState("closed"); }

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
  if (s == rtc::PeerState::Failed || s == rtc::PeerState::Closed) srv.links().removeAndClose(id, name, this);
}

bool Link::bindChannel(const std::shared_ptr<Channel>& ch) {
  {
    MutexLock g(mu_);
    if (channel_) return false;
    channel_ = ch;
  }
  ch->setLowThreshold(kSendLowWater);
  // The channel's callbacks hold the link; the link reaches the stack's
  // channel only weakly (adaptChannel), so this makes no cycle.
  auto self = shared_from_this();
  // Setting the flag never waits, so the stack's thread is not held up.
  ch->onLow([self] { self->drained_.set(); });
  ch->onOpen([self] { self->opened_.raise(); });
  ch->onClose([self] { self->srv.links().removeAndClose(self->id, "channel closed", self.get()); });
  ch->onMessage([self](bool isText, std::string_view bytes) { self->onMessage(isText, bytes); });
  return true;
}

void Link::fail(const std::string& reason) { srv.links().evict(*this, reason); }

std::shared_ptr<Channel> Link::channel() {
  MutexLock g(mu_);
  return channel_;
}

Error Link::sendText(std::string_view text) {
  std::shared_ptr<Channel> ch = channel();
  return ch ? ch->sendText(text) : makeError("no channel");
}

Error Link::sendBytes(const void* data, std::size_t len) {
  std::shared_ptr<Channel> ch = channel();
  return ch ? ch->sendBytes(data, len) : makeError("no channel");
}

Error Link::waitDrain() {
  std::shared_ptr<Channel> ch = channel();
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
    if (waitAny({&dead(), &drained_}, retest) == 0) return codedError("CLOSED", "link closed");
  }
}

}  // namespace zb
