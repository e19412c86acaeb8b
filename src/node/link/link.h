// A peer link: one node-to-node peer connection carrying one data channel
// labelled "zb-peer-v1". A pull link (PullLink, pull.h) made the offer and
// requests chunks; a serve link (ServeLink, serve.h) answered and streams
// chunks from the storage directory. This file holds what both share: the
// record (peer_record.h), its state as the agent sees it, and the binding of
// its channel with flow control on the send backlog. Each kind owns its
// side of the protocol: the pull link its outstanding requests, the serve
// link its queue.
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
// whatever their removal found (evict); close runs once.
//
// Locks, in the order they may be taken: the link's send lock, then the
// link lock or the record's lock (peer_record.h). The send lock is held
// across sends, and by a serve task across one whole chunk or refusal
// (including waitDrain and its waits for a disk slot), so that nothing else
// of the link comes between the messages of one answer. The link lock
// guards the state and the channel; like the record's lock it covers short
// bookkeeping only and is never held while sending, emitting an event,
// logging, closing the connection or taking another lock. The send lock and
// a registry's lock are never held together. No event is emitted with any
// of them held: the event-stream lock is a leaf.
//
// Threads: every operation may be called from any thread; onMessage runs on
// the stack's message thread, one message at a time.
#ifndef ZB_NODE_LINK_LINK_H_
#define ZB_NODE_LINK_LINK_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"
#include "node/channel.h"
#include "node/peer_record.h"

namespace zb {

inline constexpr const char* kLinkLabel = "zb-peer-v1";

// A sender stalls while more than this is queued on the channel...
inline constexpr std::uint64_t kSendHighWater = 4194304;
// ...and the stack wakes it when the backlog falls to this.
inline constexpr std::uint64_t kSendLowWater = 1048576;
// A sender that finds the backlog shrink by nothing for this long gives up:
// the peer takes nothing, and the link would be held for it without end.
inline constexpr std::chrono::seconds kSendStallLimit{60};

class Link : public PeerRecord, public std::enable_shared_from_this<Link> {
 public:
  // Activity (touch): a message received, a piece of a chunk sent, a chunk
  // served. Closing (close) ends the link's side of the protocol, closes
  // the connection and reports the state "closed".

  // Records the state and emits "link_state", also when it is unchanged.
  void setState(const std::string& name) EXCLUDES(mu_);
  std::string state() EXCLUDES(mu_);

  // Reports the connection's state changes; the link ends on "failed" or
  // "closed". The connection must be set.
  void watchState();

  // Makes ch the link's channel and binds flow control, open, close and
  // the link's messages (onMessage) to it. False, with nothing bound, when
  // the link already has a channel.
  bool bindChannel(const std::shared_ptr<Channel>& ch) EXCLUDES(mu_);
  std::shared_ptr<Channel> channel() EXCLUDES(mu_);
  // Whether the channel has opened; never lowered.
  bool channelOpen() const { return opened_.raised(); }

  // Returns once the channel's backlog is kSendHighWater or less: waits for
  // the low notification, re-testing at least once a second. CLOSED "link
  // closed" when the link closes first; STALLED when the backlog shrank by
  // nothing for kSendStallLimit (on the server's steady clock), for the
  // caller to end the link.
  Error waitDrain();

  const std::string role;  // "pull" or "serve"

 protected:
  Link(Server& srv, std::string id, std::string role);

  // A message on the bound channel.
  virtual void onMessage(bool isText, std::string_view bytes) = 0;
  void afterClose() override;

  // Ends the link from the protocol's side, whether or not another ender got
  // to the registry first (Registry::evict). Never under the send lock: the
  // registry's lock is not taken with it held.
  void fail(const std::string& reason) EXCLUDES(sendMu_);

  // Sends one message on the channel; "no channel" before one is bound.
  Error sendText(std::string_view text) REQUIRES(sendMu_);
  Error sendBytes(const void* data, std::size_t len) REQUIRES(sendMu_);

  // The kind's waits: for the channel to open, for the link to close.
  Signal& opened() { return opened_; }
  Signal& dead() { return closedSignal(); }

  // Serialises everything sent on the channel; see the lock order above.
  Mutex sendMu_ ACQUIRED_BEFORE(mu_);

 private:
  void onPeerState(rtc::PeerState s);

  Signal opened_;     // the channel opened; never lowered
  WakeFlag drained_;  // the stack reported the backlog low

  Mutex mu_;  // the link lock
  std::string state_ GUARDED_BY(mu_) = "new";
  std::shared_ptr<Channel> channel_ GUARDED_BY(mu_);
};

}  // namespace zb

#endif  // ZB_NODE_LINK_LINK_H_
