// What the node needs of a peer connection: its state notifications,
// applying the peer's description, the selected candidate pair, the reason
// of a failure, and closing it. The stack's connections are adapted to it
// (adaptPeer); tests drive sessions and links through their own.
//
// Threads: every operation may be called from any thread, also after the
// connection has closed. Notifications arrive on the connection's executor,
// one at a time; a handler registered before the event it reports sees it.
#ifndef ZB_NODE_PEER_H_
#define ZB_NODE_PEER_H_

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "rtc/types.h"

namespace zb {

namespace rtc {
class PeerConnection;
}  // namespace rtc

class Peer {
 public:
  virtual ~Peer() = default;
  virtual void onStateChange(std::function<void(rtc::PeerState)> fn) = 0;
  // Applies the peer's description; the stack's error when it refuses it.
  virtual Error setRemoteDescription(const rtc::SessionDescription& d) = 0;
  // An error until a pair has been selected.
  virtual Result<rtc::CandidatePair> selectedCandidatePair() = 0;
  // Why the connection failed; empty unless it has.
  virtual std::string failureReason() = 0;
  // Harmless when repeated.
  virtual void close() = 0;
};

// The connection is held strongly: the session or link owns it and closes
// it.
std::shared_ptr<Peer> adaptPeer(std::shared_ptr<rtc::PeerConnection> pc);

}  // namespace zb

#endif  // ZB_NODE_PEER_H_
