// An upload session: the node's record of one remote uploader's peer
// connection and of what the uploader may store through it — the chunks the
// agent allowed, a byte budget, at most maxInFlight chunks at a time, an
// expiry, and whether the session is still open.
//
// Ownership: shared. The registry, the connection's callbacks, the upload
// channels and every finish task may hold it; it lives until the last lets go.
//
// Threads and locks: every operation may be called from any thread. id, srv,
// expires, permitKey and budget are written before the session is
// registered and read freely afterwards. mu guards everything below it in
// the field list and is held only for bookkeeping — never across a wait, a
// send, the closing of the connection or an event. Lock order: the session
// registry's lock may be held when mu is taken (the janitor's scan), never
// the other way round.
#ifndef ZB_NODE_UPLOAD_SESSION_H_
#define ZB_NODE_UPLOAD_SESSION_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"
#include "node/store/store.h"

namespace zb {

namespace rtc {
class PeerConnection;
}

class Server;

class Session {
 public:
  Session(Server& srv, std::string id, WallTime expires);

  // Adds allowances: entries with a chunk id and a positive size are kept
  // under the lower-cased id, a later entry replacing an earlier one; the
  // rest are dropped silently. Wakes every waitAllowed, also when nothing
  // was kept.
  void allow(const std::vector<AllowedChunk>& chunks);

  // Waits up to `wait` for an allowance of chunkId (lower case). The wait
  // does not end early when the session closes.
  Result<AllowedChunk> waitAllowed(const std::string& chunkId, std::chrono::nanoseconds wait);

  // Activity: every message on an upload channel, so also every piece of a
  // chunk that is arriving.
  void touch();
  // Zero while a chunk that has all its bytes is being settled (allowance,
  // budget, commit); else the time since the last activity. A chunk whose
  // bytes stopped coming does not keep the session busy: otherwise an
  // uploader could hold slots, files and threads by sending nothing more.
  std::chrono::nanoseconds idleFor();

  // Closes the session once: emits session_closed, then closes its
  // connection, so that the connection's own "closed" report comes after
  // it. Later calls do nothing. Callers take the session out of the
  // registry first and hold no node lock.
  void close(const std::string& reason);
  bool isClosed();
  // Returns once session_closed has been written. Only for a caller that
  // knows the close is under way: whoever took the session out of the
  // registry closes it right after, and the wait never depends on the
  // connection, so the connection's own thread may wait here.
  void waitCloseReported();

  // Records the session's connection. When the session was closed before
  // its connection existed, the connection is closed at once instead and
  // false is returned, so that nothing is left running for it.
  bool setConnection(std::shared_ptr<rtc::PeerConnection> pc);

  // In-flight slots: acquire fails once maxInFlight chunks hold one. A
  // chunk that still receives gives its slot back with release, one whose
  // bytes are all in (received) with releaseReceived. Neither drops a count
  // below zero; both count as activity.
  bool acquire();
  void received();
  void release();
  void releaseReceived();

  // Budget: reserve fails when a positive budget would be passed.
  bool reserve(std::int64_t n);
  void unreserve(std::int64_t n);

  // The permit check against this session's key (false without a key).
  bool permitValid(const std::string& chunkId, std::int64_t size, const std::string& sha256,
                   const std::string& permit) const;

  const std::string id;
  Server& srv;
  const WallTime expires;
  std::vector<std::uint8_t> permitKey;  // set before registration
  std::int64_t budget = 0;              // set before registration; <= 0 is unlimited

 private:
  std::mutex mu_;
  std::shared_ptr<rtc::PeerConnection> pc_;        // guarded by mu_
  std::int64_t stored_ = 0;                        // guarded by mu_
  std::map<std::string, AllowedChunk> allowed_;    // guarded by mu_
  std::shared_ptr<Signal> changed_;                // guarded by mu_; replaced on every allow
  std::chrono::steady_clock::time_point lastSeen_; // guarded by mu_
  bool closed_ = false;                            // guarded by mu_
  int inFlight_ = 0;                               // guarded by mu_
  int settling_ = 0;                               // guarded by mu_; of inFlight_, those received whole
  Signal closeReported_;                           // raised once session_closed is written
};

std::shared_ptr<Session> newSession(Server& srv, std::string id, WallTime expires,
                                    const std::vector<AllowedChunk>& chunks);

}  // namespace zb

#endif  // ZB_NODE_UPLOAD_SESSION_H_
