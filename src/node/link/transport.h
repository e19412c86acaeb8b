// What a link needs of the WebRTC stack: of its data channel, sending, the
// send backlog, closing and the notifications the link binds to (open,
// close, message, send backlog low); of its peer connection, the state
// notifications, applying the peer's answer, the selected candidate pair,
// the reason of a failure and closing. The stack's objects are adapted to
// these (adaptChannel, adaptPeer); tests drive links through their own
// implementations.
//
// Threads: every operation may be called from any thread, also after the
// channel or connection has closed. Notifications arrive on the stack's
// threads, one at a time per connection; a handler registered before the
// event it reports sees it.
#ifndef ZB_NODE_LINK_TRANSPORT_H_
#define ZB_NODE_LINK_TRANSPORT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rtc/types.h"

namespace zb {

namespace rtc {
class DataChannel;
class PeerConnection;
}  // namespace rtc

class LinkChannel {
 public:
  using MessageHandler = std::function<void(bool isText, std::string_view bytes)>;

  virtual ~LinkChannel() = default;
  // Queue one message; an error when the channel cannot send.
  virtual Error sendText(std::string_view text) = 0;
  virtual Error sendBytes(const void* data, std::size_t len) = 0;
  // Bytes queued by the sends and not yet taken by the network.
  virtual std::uint64_t bufferedAmount() const = 0;
  virtual void close() = 0;

  // The low notification fires when the send backlog falls from above
  // bytes to bytes or below.
  virtual void setLowThreshold(std::uint64_t bytes) = 0;
  virtual void onLow(std::function<void()> fn) = 0;
  virtual void onOpen(std::function<void()> fn) = 0;
  virtual void onClose(std::function<void()> fn) = 0;
  virtual void onMessage(MessageHandler fn) = 0;
};

class LinkPeer {
 public:
  virtual ~LinkPeer() = default;
  virtual void onStateChange(std::function<void(rtc::PeerState)> fn) = 0;
  // Applies the peer's answer; the stack's error when it refuses it.
  virtual Error setRemoteDescription(const rtc::SessionDescription& d) = 0;
  // An error until a pair has been selected.
  virtual Result<rtc::CandidatePair> selectedCandidatePair() = 0;
  // Why the connection failed; empty unless it has.
  virtual std::string failureReason() = 0;
  // Harmless when repeated.
  virtual void close() = 0;
};

// The channel is held weakly (the stack owns it and its callbacks hold the
// link that holds this adapter); once the stack has let it go, sends fail.
std::shared_ptr<LinkChannel> adaptChannel(const std::shared_ptr<rtc::DataChannel>& dc);

// The connection is held strongly: the link owns it and closes it.
std::shared_ptr<LinkPeer> adaptPeer(std::shared_ptr<rtc::PeerConnection> pc);

}  // namespace zb

#endif  // ZB_NODE_LINK_TRANSPORT_H_
