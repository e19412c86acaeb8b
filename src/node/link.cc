/*
 * Keeps each link's state, connection and channel under the link's own mutex, and the table of
 * links under the server's. Once setPeer has stored a connection, watchState and bindChannel
 * attach callbacks that feed state changes and wake-ups back into the link. The callbacks that end
 * a link first take it out of the table with removeLink, and only the one that gets it back calls
 * close. The server's mutex may be held while a link's is taken, as closeIdleLinks does, so the
 * reverse order would risk deadlock.
 */
#include "node/link.h"

#include "base/format.h"

namespace zb {

link::link(server& s, std::string linkId, std::string linkRole)
    : id(std::move(linkId)), role(std::move(linkRole)), srv(s), lastSeen_(s.clock.steadyNow()) {}

// Shared ownership from the start is required: watchState and bindChannel call shared_from_this.
std::shared_ptr<link> newLink(server& srv, std::string id, std::string role) {
  return std::make_shared<link>(srv, std::move(id), std::move(role));
}

void link::touch() {
  std::lock_guard<std::mutex> g(mu);
  lastSeen_ = srv.clock.steadyNow();
}

std::chrono::nanoseconds link::idleFor() {
  std::lock_guard<std::mutex> g(mu);
  // Outstanding or queued work counts as activity, so a link waiting on a slow transfer is not
  // reaped, however old lastSeen_ is.
  if (!pending.empty() || queue.size() > 0) return std::chrono::nanoseconds(0);
  return srv.clock.steadyNow() - lastSeen_;
}

void link::setState(const std::string& name) {
  {
    std::lock_guard<std::mutex> g(mu);
    state_ = name;
  }
  srv.emit({{"event", "link_state"}, {"link_id", id}, {"role", role}, {"state", name}});
}

std::string link::state() {
  std::lock_guard<std::mutex> g(mu);
  return state_;
}

// The first caller sets closed and takes the pending work away under the lock; later callers
// return at once. The rest runs unlocked because setState locks mu again, and the mutex is not
// recursive.
void link::close(const std::string& reason) {
  std::map<std::string, std::shared_ptr<pullReq>> failed;
  std::shared_ptr<pullReq> receiving;
  std::shared_ptr<linkPeer> pc;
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
  // Each outstanding request gets the CLOSED error, so its waiter need not run into its own
  // timeout.
  for (auto& [chunkId, req] : failed) req->done.put(err);
  if (pc) pc->close();
  setState("closed");
}

bool link::setPeer(std::shared_ptr<linkPeer> pc) {
  {
    std::lock_guard<std::mutex> g(mu);
    if (!closed) {
      pc_ = std::move(pc);
      return true;
    }
  }
  // The link closed before its connection arrived, so close found none to shut down; it is closed
  // here instead. pc was not moved from on this path.
  pc->close();
  return false;
}

std::shared_ptr<linkPeer> link::peer() {
  std::lock_guard<std::mutex> g(mu);
  return pc_;
}

void link::watchState() {
  // The connection's callbacks hold the link: a state report may come after
  // the registry let go of it. The stack drops them once the connection has
  // closed, which ends the cycle.
  peer()->onStateChange([self = shared_from_this()](rtc::PeerState s) { self->onPeerState(s); });
}

void link::onPeerState(rtc::PeerState s) {
  const std::string name = rtc::stateName(s);
  setState(name);
  if (s == rtc::PeerState::Connected) {
    auto pair = peer()->selectedCandidatePair();
    if (pair.ok()) srv.logf("link %s (%s) connected: local %s remote %s", id, role, pair->localType, pair->remoteType);
  }
  if (s == rtc::PeerState::Failed || s == rtc::PeerState::Closed) {
    // Passing this restricts the removal to this very link, so a late report cannot end a newer
    // one registered under the same id.
    if (removeLink(srv, id, this)) close(name);
  }
}

bool link::bindChannel(const std::shared_ptr<linkChannel>& ch) {
  {
    std::lock_guard<std::mutex> g(mu);
    // The first channel wins; a second is refused before any callback is set on it.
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
    if (removeLink(self->srv, self->id, self.get())) self->close("channel closed");
  });
  return true;
}

std::shared_ptr<linkChannel> link::channel() {
  std::lock_guard<std::mutex> g(mu);
  return dc_;
}

Error link::waitDrain() {
  std::shared_ptr<linkChannel> ch = channel();
  for (;;) {
    if (!ch || ch->bufferedAmount() <= kSendHighWater) return Error();
    // A fresh second per wait: a low report the stack never sends (or one
    // consumed by an earlier wait) costs at most a second.
    auto retest = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // dead is listed first, so index 0 means the link closed; a drained flag or the one-second
    // limit just leads to another look at the backlog.
    if (waitAny({&dead, &drained}, retest) == 0) return codedError("CLOSED", "link closed");
  }
}

Error addLink(server& srv, std::shared_ptr<link> l) {
  std::lock_guard<std::mutex> g(srv.mu);
  if (srv.links.count(l->id)) return makeError("link exists");
  if (static_cast<int>(srv.links.size()) >= srv.maxLinks) return makeError("too many links");
  // The key is read from l before the assignment empties it, since std::move by itself moves
  // nothing.
  srv.links[l->id] = std::move(l);
  return Error();
}

std::shared_ptr<link> getLink(server& srv, const std::string& id) {
  std::lock_guard<std::mutex> g(srv.mu);
  auto it = srv.links.find(id);
  return it == srv.links.end() ? nullptr : it->second;
}

std::shared_ptr<link> removeLink(server& srv, const std::string& id, const link* only) {
  std::lock_guard<std::mutex> g(srv.mu);
  auto it = srv.links.find(id);
  if (it == srv.links.end() || (only != nullptr && it->second.get() != only)) return nullptr;
  std::shared_ptr<link> out = std::move(it->second);
  srv.links.erase(it);
  return out;
}

void closeIdleLinks(server& srv) {
  std::vector<std::shared_ptr<link>> due;
  {
    std::lock_guard<std::mutex> g(srv.mu);
    for (auto it = srv.links.begin(); it != srv.links.end();) {
      // A link idle for exactly linkIdle stays until a later pass.
      if (it->second->idleFor() > srv.linkIdle) {
        due.push_back(std::move(it->second));
        it = srv.links.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& l : due) l->close("idle");
}

}  // namespace zb
