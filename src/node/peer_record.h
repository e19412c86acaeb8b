// What an upload session and a peer link have in common: the node's record
// of one peer connection the agent opened under an id. It holds the
// connection, the time of the last activity, and the one way the record
// ends, close(reason), which runs once however many enders call it.
//
// A kind of record (Session, Link) says what counts as activity (touch), when
// it is busy (then it is never idle), and what its end does besides closing
// the connection (onClose, afterClose).
//
// Ownership: shared. The registry, the stack's callbacks, tasks and
// control-API handlers may each hold a record; closing does not free it.
//
// Threads and locks: every operation may be called from any thread. id and
// srv are fixed. The record's lock guards the connection, the last activity
// and whether close has begun; it is held for bookkeeping only, never while
// the kind's hooks run, the connection closes or another lock is taken. A
// registry's lock or a link's send lock may be held when it is taken.
#ifndef ZB_NODE_PEER_RECORD_H_
#define ZB_NODE_PEER_RECORD_H_

#include <chrono>
#include <memory>
#include <string>

#include "base/sync.h"
#include "node/peer.h"

namespace zb {

class Server;

class PeerRecord {
 public:
  PeerRecord(const PeerRecord&) = delete;
  PeerRecord& operator=(const PeerRecord&) = delete;

  // Activity, now (on the server's steady clock).
  void touch() EXCLUDES(mu_);
  // Zero while the record is busy, else the time since the last activity;
  // a new record was last active when it was made.
  std::chrono::nanoseconds idleFor() EXCLUDES(mu_);

  // Records the connection. A record closed before its connection existed
  // closes the connection at once instead and returns false, so that
  // nothing is left running for it.
  bool setPeer(std::shared_ptr<Peer> pc) EXCLUDES(mu_);
  // Null until setPeer.
  std::shared_ptr<Peer> peer() EXCLUDES(mu_);

  // Ends the record once: marks it closed, runs onClose(reason), closes the
  // connection, then runs afterClose(). Later calls do nothing. Callers
  // hold no node lock.
  void close(const std::string& reason) EXCLUDES(mu_);
  // True from the moment close begins; never lowered.
  bool closed() const { return closed_.raised(); }

  const std::string id;
  Server& srv;

 protected:
  PeerRecord(Server& srv, std::string id);
  virtual ~PeerRecord() = default;

  // Whether the kind has work under way that keeps the record from being
  // idle; called with no lock of the record's held.
  virtual bool busy() { return false; }
  // The kind's part of the end, before the connection closes and after.
  virtual void onClose(const std::string& reason) {}
  virtual void afterClose() {}

  // Raised as close begins, for the kind's waits.
  Signal& closedSignal() { return closed_; }

 private:
  Mutex mu_;
  std::shared_ptr<Peer> peer_ GUARDED_BY(mu_);
  SteadyTime lastSeen_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
  Signal closed_;
};

}  // namespace zb

#endif  // ZB_NODE_PEER_RECORD_H_
