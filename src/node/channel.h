// What the node's chunk protocols (upload, link) need of a data channel:
// sending text and bytes, the send backlog, closing it, and the
// notifications a protocol binds to (open, close, message, send backlog
// low). The stack's channels are adapted to it (adaptChannel); tests drive
// the protocols through their own.
//
// Threads: every operation may be called from any thread at any time, also
// concurrently and after the channel has closed (sends then fail).
// Notifications arrive on the connection's executor, one at a time; a
// handler registered before the event it reports sees it.
#ifndef ZB_NODE_CHANNEL_H_
#define ZB_NODE_CHANNEL_H_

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

class Channel {
 public:
  using MessageHandler = std::function<void(bool isText, std::string_view bytes)>;

  virtual ~Channel() = default;
  // Queue one message; an error when the channel cannot send.
  virtual Error sendText(std::string_view text) = 0;
  virtual Error sendBytes(const void* data, std::size_t len) = 0;
  // Bytes accepted by the sends and not yet taken by the network.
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

// The channel is held weakly: its own callbacks hold the protocol objects
// that hold this adapter, and a strong reference would keep a closed
// channel, and everything it references, alive for good. Once the stack has
// let the channel go, sends fail and bindings do nothing.
std::shared_ptr<Channel> adaptChannel(const std::shared_ptr<rtc::DataChannel>& dc);

}  // namespace zb

#endif  // ZB_NODE_CHANNEL_H_
