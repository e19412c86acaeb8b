// An upload session: the node's record of one remote uploader's peer
// connection (peer_record.h) and of what the uploader may store through it —
// the chunks the agent allowed, a byte budget, at most maxInFlight chunks at
// a time, and an expiry.
//
// Ownership: shared. The registry, the connection's callbacks, the upload
// channels and every finish task may hold it; it lives until the last lets go.
//
// Threads and locks: every operation may be called from any thread. id, srv,
// expires, permitKey and budget are written before the session is
// registered and read freely afterwards. The session's lock guards its
// allowances, the bytes stored and the in-flight counts, and is held only
// for bookkeeping — never across a wait, a send, the closing of the
// connection, an event or another lock. Lock order: the session registry's
// lock may be held when it is taken (the janitor's scan), never the other
// way round; it is never held together with the record's own lock.
#ifndef ZB_NODE_UPLOAD_SESSION_H_
#define ZB_NODE_UPLOAD_SESSION_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"
#include "node/peer_record.h"
#include "node/store/store.h"

namespace zb {

class Server;

class Session final : public PeerRecord {
 public:
  Session(Server& srv, std::string id, WallTime expires);

  // Adds allowances: entries with a chunk id and a positive size are kept
  // under the lower-cased id, a later entry replacing an earlier one; the
  // rest are dropped silently. Wakes every waitAllowed, also when nothing
  // was kept.
  void allow(const std::vector<AllowedChunk>& chunks) EXCLUDES(mu_);

  // Waits up to `wait` for an allowance of chunkId (lower case). The wait
  // does not end early when the session closes.
  Result<AllowedChunk> waitAllowed(const std::string& chunkId, std::chrono::nanoseconds wait) EXCLUDES(mu_);

  // Activity (touch): every message on an upload channel, so also every
  // piece of a chunk that is arriving. The session is busy, never idle,
  // while a chunk that has all its bytes is being settled (allowance,
  // budget, commit). A chunk whose bytes stopped coming does not keep it
  // busy: otherwise an uploader could hold slots, files and threads by
  // sending nothing more.
  //
  // Closing (close) emits session_closed, then closes the connection, so
  // that the connection's own "closed" report comes after it. Callers take
  // the session out of the registry first.

  // Returns once session_closed has been written. Only for a caller that
  // knows the close is under way: whoever took the session out of the
  // registry closes it right after, and the wait never depends on the
  // connection, so the connection's own thread may wait here.
  void waitCloseReported();

  // In-flight slots: acquire fails once maxInFlight chunks hold one. A
  // chunk that still receives gives its slot back with release, one whose
  // bytes are all in (received) with releaseReceived. Neither drops a count
  // below zero; both count as activity.
  bool acquire() EXCLUDES(mu_);
  void received() EXCLUDES(mu_);
  void release() EXCLUDES(mu_);
  void releaseReceived() EXCLUDES(mu_);

  // Budget: reserve fails when a positive budget would be passed.
  bool reserve(std::int64_t n) EXCLUDES(mu_);
  void unreserve(std::int64_t n) EXCLUDES(mu_);

  // The permit check against this session's key (false without a key).
  bool permitValid(const std::string& chunkId, std::int64_t size, const std::string& sha256,
                   const std::string& permit) const;

  const WallTime expires;
  std::vector<std::uint8_t> permitKey;  // set before registration
  std::int64_t budget = 0;              // set before registration; <= 0 is unlimited

 private:
  bool busy() override EXCLUDES(mu_);
  void onClose(const std::string& reason) override;

  Mutex mu_;
  std::int64_t stored_ GUARDED_BY(mu_) = 0;
  std::map<std::string, AllowedChunk> allowed_ GUARDED_BY(mu_);
  std::shared_ptr<Signal> changed_ GUARDED_BY(mu_);  // replaced on every allow
  int inFlight_ GUARDED_BY(mu_) = 0;
  int settling_ GUARDED_BY(mu_) = 0;  // of inFlight_, those received whole
  Signal closeReported_;              // raised once session_closed is written
};

std::shared_ptr<Session> newSession(Server& srv, std::string id, WallTime expires,
                                    const std::vector<AllowedChunk>& chunks);

}  // namespace zb

#endif  // ZB_NODE_UPLOAD_SESSION_H_
