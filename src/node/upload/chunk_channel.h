// What the node's chunk protocols need of a data channel: its label, sending
// text and bytes, the send backlog, and closing it. The WebRTC stack's
// channels are adapted to it (rtc_channel.h); tests use their own.
//
// Every operation may be called from any thread at any time, also
// concurrently and after the channel has closed (sends then fail).
#ifndef ZB_NODE_UPLOAD_CHUNK_CHANNEL_H_
#define ZB_NODE_UPLOAD_CHUNK_CHANNEL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zb {

class ChunkChannel {
 public:
  virtual ~ChunkChannel() = default;
  virtual std::string label() const = 0;
  virtual Error sendText(std::string_view text) = 0;
  virtual Error sendBytes(const void* data, std::size_t len) = 0;
  // Bytes accepted by the sends and not yet on the wire.
  virtual std::uint64_t bufferedAmount() const = 0;
  virtual void close() = 0;
};

}  // namespace zb

#endif  // ZB_NODE_UPLOAD_CHUNK_CHANNEL_H_
