/*
 * Keeps an upload session's allowances, chunk slots and stored byte count, guarded by mu_. A chunk
 * takes a slot in acquire(), is marked settling by received() and leaves through
 * releaseReceived(), or through release() if it never got that far. Settling chunks stay counted
 * in inFlight_, so settling_ never exceeds it.
 */
#include "node/upload/session.h"

#include "base/hex.h"
#include "node/server.h"
#include "node/store/chunk_id.h"
#include "node/store/permit.h"

namespace zb {

Session::Session(Server& s, std::string sid, WallTime exp)
    : PeerRecord(s, std::move(sid)), expires(exp), changed_(std::make_shared<Signal>()) {}

std::shared_ptr<Session> newSession(Server& srv, std::string id, WallTime expires,
                                    const std::vector<AllowedChunk>& chunks) {
  auto s = std::make_shared<Session>(srv, std::move(id), expires);
  s->allow(chunks);
  return s;
}

void Session::allow(const std::vector<AllowedChunk>& chunks) {
  std::shared_ptr<Signal> raised;
  {
    MutexLock g(mu_);
    for (const AllowedChunk& c : chunks) {
      // Bad entries are skipped silently; a repeated id overwrites the earlier allowance.
      if (!isChunkId(c.ChunkID) || c.Size <= 0) continue;
      AllowedChunk a = c;
      a.ChunkID = toLowerAscii(c.ChunkID);
      allowed_[a.ChunkID] = std::move(a);
    }
    // Swapped under the same lock as the map, so a waiter that missed the new entries holds the
    // very signal raised below.
    raised = std::move(changed_);
    changed_ = std::make_shared<Signal>();
  }
  raised->raise();
}

Result<AllowedChunk> Session::waitAllowed(const std::string& chunkId, std::chrono::nanoseconds wait) {
  // A real wait, so it runs on the real steady clock rather than the seam.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::shared_ptr<Signal> changed;
    {
      MutexLock g(mu_);
      if (auto it = allowed_.find(chunkId); it != allowed_.end()) return it->second;
      changed = changed_;
    }
    // Checked after the lookup, so even a zero wait looks once.
    if (deadline <= std::chrono::steady_clock::now()) return makeError("not allowed");
    changed->wait(deadline);
  }
}

bool Session::busy() {
  MutexLock g(mu_);
  return settling_ > 0;
}

void Session::onClose(const std::string& reason) {
  srv.emit({{"event", "session_closed"}, {"session_id", id}, {"reason", reason}});
  // Raised only after the event is emitted, which is what waitCloseReported() relies on.
  closeReported_.raise();
}

void Session::waitCloseReported() { closeReported_.wait(); }

bool Session::acquire() {
  MutexLock g(mu_);
  if (inFlight_ >= srv.maxInFlight) return false;
  ++inFlight_;
  return true;
}

void Session::received() {
  MutexLock g(mu_);
  if (settling_ < inFlight_) ++settling_;
}

void Session::release() {
  {
    MutexLock g(mu_);
    // With two in flight and both settling, nothing changes: those slots are for releaseReceived()
    // to free.
    if (inFlight_ > settling_) --inFlight_;
  }
  touch();
}

void Session::releaseReceived() {
  // The activity first: the session is busy until the count drops, so no
  // sweep in between finds it idle since before its chunk was settled.
  touch();
  MutexLock g(mu_);
  if (settling_ > 0) {
    --settling_;
    --inFlight_;
  }
}

bool Session::reserve(std::int64_t n) {
  MutexLock g(mu_);
  // A budget of zero or less means no limit. With budget 100 and stored_ 80, 20 more fits and 21
  // is refused.
  if (budget > 0 && stored_ + n > budget) return false;
  stored_ += n;
  return true;
}

void Session::unreserve(std::int64_t n) {
  MutexLock g(mu_);
  stored_ -= n;
}

bool Session::permitValid(const std::string& chunkId, std::int64_t size, const std::string& sha256,
                          const std::string& permit) const {
  return zb::permitValid(permitKey, chunkId, size, sha256, permit);
}

}  // namespace zb
