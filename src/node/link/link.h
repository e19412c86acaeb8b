// A peer link: one node-to-node peer connection carrying one data channel
// labelled "zb-peer-v1". A "pull" link made the offer and requests chunks
// (pull.h); a "serve" link answered and streams chunks from the storage
// directory (serve.h). This file holds what both share: the record, its
// state as the agent sees it, the one way it ends (close), and the binding
// of its channel with flow control on the send backlog.
//
// Ownership: shared. The link registry (the server's links()), the stack's
// callbacks, the serve task, commit tasks and control-API handlers may each
// hold a link; closing does not free it.
//
// Who closes: every ender takes the link out of the registry first
// (registry.h). The state watcher, the channel's close notification, the
// agent's delete and the janitor close only when their own removal found
// the link (removeAndClose, takeIf), so of several concurrent enders one
// closes. Protocol failures, a get timeout and setup failures close the link
// whatever their removal found (evict); close is idempotent.
//
// Locks, in the order they may be taken: a link's send lock (sendMu), then
// the link registry's lock, then a link's lock (mu). mu covers short
// bookkeeping only: it is never held while sending, emitting an event,
// logging, closing the connection or taking another lock. sendMu alone is
// held across sends, and by a serve task across one whole chunk or refusal
// (including waitDrain and its waits for a disk slot). No event is emitted
// with any of them held: the event-stream lock is a leaf.
//
// Threads: every operation may be called from any thread.
#ifndef ZB_NODE_LINK_LINK_H_
#define ZB_NODE_LINK_LINK_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "node/link/transport.h"
#include "node/server.h"
#include "node/store/store.h"

namespace zb {

inline constexpr const char* kLinkLabel = "zb-peer-v1";

// A sender stalls while more than this is queued on the channel...
inline constexpr std::uint64_t kSendHighWater = 4194304;
// ...and the stack wakes it when the backlog falls to this.
inline constexpr std::uint64_t kSendLowWater = 1048576;
// A sender that finds the backlog shrink by nothing for this long gives up:
// the peer takes nothing, and the link would be held for it without end.
inline constexpr std::chrono::seconds kSendStallLimit{60};

// One outstanding request of a pull link.
struct PullReq {
  std::string chunkID;  // lower case; its key in Link::pending
  std::int64_t size = 0;
  std::string sha;  // lower case
  // The temporary file, from the accepted data header on. Written once, by
  // the message thread under the link's lock before the request becomes
  // current (a later header for the same request is refused); read by close
  // (once it took the request as current) and by the commit task.
  std::shared_ptr<Incoming> in;
  Mailbox<Error> done;  // the one result; success means stored
};

// One queued request of a serve link.
struct ServeReq {
  std::string chunkID;  // lower case
  std::int64_t size = 0;
  std::string errCode;  // empty: serve it; else the refusal's code
};

class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(Server& srv, std::string id, std::string role);
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Activity: a message received, a piece of a chunk sent, a chunk served.
  void touch();
  // Zero while a pull request is pending (its get has a deadline of its
  // own), else the time since the last activity (on the server's steady
  // clock). Requests queued on a serve link do not count: a queue that does
  // not move is no activity.
  std::chrono::nanoseconds idleFor();
  // Records the state and emits "link_state", also when it is unchanged.
  void setState(const std::string& name);
  std::string state();

  // Ends the link once: fails every pending request with CLOSED "link
  // closed: <reason>", discards the chunk being received, closes the
  // connection and reports the state "closed". Later calls do nothing.
  void close(const std::string& reason);

  // Records the link's connection. A link closed before its connection
  // existed closes the connection at once instead and returns false, so
  // nothing is left running for it.
  bool setPeer(std::shared_ptr<LinkPeer> pc);
  std::shared_ptr<LinkPeer> peer();
  // Reports the connection's state changes; the link ends on "failed" or
  // "closed". The connection must be set.
  void watchState();

  // Makes ch the link's channel and binds flow control, open and close to
  // it; the message handler is the caller's. False, with nothing bound,
  // when the link already has a channel.
  bool bindChannel(const std::shared_ptr<LinkChannel>& ch);
  std::shared_ptr<LinkChannel> channel();

  // Returns once the channel's backlog is kSendHighWater or less: waits for
  // the low notification, re-testing at least once a second. CLOSED "link
  // closed" when the link closes first; STALLED when the backlog shrank by
  // nothing for kSendStallLimit (on the server's steady clock), for the
  // caller to end the link.
  Error waitDrain();

  const std::string id;
  const std::string role;  // "pull" or "serve"
  Server& srv;
  std::vector<std::uint8_t> key;  // permit key of a serve link; set before registration

  Signal opened;     // the channel opened; never lowered
  Signal dead;       // raised by the close that ended the link
  WakeFlag drained;  // the stack reported the backlog low

  // Serialises everything sent on the channel; see the lock order above.
  std::mutex sendMu;
  BoundedQueue<ServeReq> queue{256};  // serve links: requests to answer in order

  std::mutex mu;  // the link lock
  // Pull links: outstanding requests by chunk id, and the one whose bytes
  // are arriving. Both guarded by mu; empty and none once closed is set, and
  // nothing is added after that.
  std::map<std::string, std::shared_ptr<PullReq>> pending;
  std::shared_ptr<PullReq> cur;
  bool closed = false;  // guarded by mu

 private:
  void onPeerState(rtc::PeerState s);

  std::string state_ = "new";                       // guarded by mu
  std::chrono::steady_clock::time_point lastSeen_;  // guarded by mu
  std::shared_ptr<LinkPeer> pc_;                    // guarded by mu
  std::shared_ptr<LinkChannel> dc_;                 // guarded by mu
};

std::shared_ptr<Link> newLink(Server& srv, std::string id, std::string role);

}  // namespace zb

#endif  // ZB_NODE_LINK_LINK_H_
