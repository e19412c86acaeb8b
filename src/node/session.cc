/*
 * Keeps one upload session's state under mu_: the chunks it may receive, the work in flight, the
 * bytes reserved and its connection. allow() adds chunks and wakes the callers blocked in
 * waitAllowed(). acquire() and reserve() claim a slot and bytes, and release() and unreserve()
 * give them back. Signals, the connection's close and the closing event are handled after mu_ is
 * let go.
 */
#include "node/session.h"

#include "node/chunk_id.h"
#include "node/permit.h"
#include "node/server.h"
#include "base/hex.h"
#include "rtc/peer_connection.h"

namespace zb {

session::session(server& s, std::string sid, WallTime exp)
    : id(std::move(sid)), srv(s), expires(exp), changed_(std::make_shared<Signal>()),
      lastSeen_(s.clock.steadyNow()) {}

std::shared_ptr<session> newSession(server& srv, std::string id, WallTime expires,
                                    const std::vector<allowedChunk>& chunks) {
  auto s = std::make_shared<session>(srv, std::move(id), expires);
  s->allow(chunks);
  return s;
}

void session::allow(const std::vector<allowedChunk>& chunks) {
  std::shared_ptr<Signal> raised;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (const allowedChunk& c : chunks) {
      if (!isChunkId(c.ChunkID) || c.Size <= 0) continue;
      allowedChunk a = c;
      // Keys are lower case and waitAllowed() looks an id up as given, so its callers must pass it
      // lower-cased. A repeated id replaces the earlier entry.
      a.ChunkID = toLowerAscii(c.ChunkID);
      allowed_[a.ChunkID] = std::move(a);
    }
    // The old signal is swapped out under the lock that waitAllowed() holds while it looks up and
    // copies changed_. A waiter that missed these chunks therefore holds the very signal raised
    // below, and later waiters get the fresh one.
    raised = std::move(changed_);
    changed_ = std::make_shared<Signal>();
  }
  raised->raise();
}

Result<allowedChunk> session::waitAllowed(const std::string& chunkId, std::chrono::nanoseconds wait) {
  // A real wait, so it runs on the real steady clock rather than the seam.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::shared_ptr<Signal> changed;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (auto it = allowed_.find(chunkId); it != allowed_.end()) return it->second;
      changed = changed_;
    }
    // Checked after the lookup, so a chunk allowed just as time runs out is still found, and a
    // zero wait still looks once.
    if (deadline <= std::chrono::steady_clock::now()) return makeError("not allowed");
    changed->wait(deadline);
  }
}

void session::touch() {
  std::lock_guard<std::mutex> g(mu_);
  lastSeen_ = srv.clock.steadyNow();
}

std::chrono::nanoseconds session::idleFor() {
  std::lock_guard<std::mutex> g(mu_);
  if (inFlight_ > 0) return std::chrono::nanoseconds(0);
  return srv.clock.steadyNow() - lastSeen_;
}

void session::close(const std::string& reason) {
  std::shared_ptr<rtc::PeerConnection> pc;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return;
    closed_ = true;
    pc = pc_;
  }
  if (pc) pc->close();
  srv.emit({{"event", "session_closed"}, {"session_id", id}, {"reason", reason}});
}

bool session::isClosed() {
  std::lock_guard<std::mutex> g(mu_);
  return closed_;
}

bool session::setConnection(std::shared_ptr<rtc::PeerConnection> pc) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!closed_) {
      pc_ = std::move(pc);
      return true;
    }
  }
  pc->close();
  return false;
}

bool session::acquire() {
  std::lock_guard<std::mutex> g(mu_);
  // With a limit of 8, the ninth concurrent caller is refused. Only a true result is to be paired
  // with release().
  if (inFlight_ >= srv.maxInFlight) return false;
  ++inFlight_;
  return true;
}

void session::release() {
  std::lock_guard<std::mutex> g(mu_);
  if (inFlight_ > 0) --inFlight_;
  // Idle time counts from the end of the work, not from its start.
  lastSeen_ = srv.clock.steadyNow();
}

bool session::reserve(std::int64_t n) {
  std::lock_guard<std::mutex> g(mu_);
  // A budget of zero or less means no limit, though bytes are still counted. With a budget of 100
  // and 60 stored, 40 more fit and a further 1 is refused; a refusal leaves stored_ unchanged, so
  // it needs no unreserve().
  if (budget > 0 && stored_ + n > budget) return false;
  stored_ += n;
  return true;
}

void session::unreserve(std::int64_t n) {
  std::lock_guard<std::mutex> g(mu_);
  stored_ -= n;
}

bool session::permitValid(const std::string& chunkId, std::int64_t size, const std::string& sha256,
                          const std::string& permit) const {
  // The zb:: prefix is needed: the member's own name hides the free function.
  return zb::permitValid(permitKey, chunkId, size, sha256, permit);
}

}  // namespace zb
