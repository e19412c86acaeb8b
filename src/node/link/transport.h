// What a link needs of its data channel: sending, the send backlog, closing
// and the notifications the link binds to (open, close, message, send
// backlog low). The stack's channels are adapted to it (adaptChannel);
// tests drive links through their own implementation. The connection's
// port is peer.h.
//
// Threads: every operation may be called from any thread, also after the
// channel has closed. Notifications arrive on the stack's threads, one at a
// time per connection; a handler registered before the event it reports
// sees it.
#ifndef ZB_NODE_LINK_TRANSPORT_H_
#define ZB_NODE_LINK_TRANSPORT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace zb {

namespace rtc {
class DataChannel;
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

// The channel is held weakly (the stack owns it and its callbacks hold the
// link that holds this adapter); once the stack has let it go, sends fail.
std::shared_ptr<LinkChannel> adaptChannel(const std::shared_ptr<rtc::DataChannel>& dc);

}  // namespace zb

#endif  // ZB_NODE_LINK_TRANSPORT_H_
