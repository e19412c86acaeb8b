// The WebRTC stack's data channel seen as a ChunkChannel.
//
// The channel is held weakly: its own callbacks hold the protocol objects
// that hold this adapter, and a strong reference would keep a closed
// channel, and everything it references, alive forever. Once the stack has
// let the channel go, sends fail.
#ifndef ZB_NODE_UPLOAD_RTC_CHANNEL_H_
#define ZB_NODE_UPLOAD_RTC_CHANNEL_H_

#include <memory>

#include "node/upload/chunk_channel.h"
#include "rtc/data_channel.h"

namespace zb {

class RtcChannel final : public ChunkChannel {
 public:
  explicit RtcChannel(const std::shared_ptr<rtc::DataChannel>& dc) : dc_(dc), label_(dc->label()) {}

  std::string label() const override { return label_; }
  Error sendText(std::string_view text) override;
  Error sendBytes(const void* data, std::size_t len) override;
  std::uint64_t bufferedAmount() const override;
  void close() override;

 private:
  const std::weak_ptr<rtc::DataChannel> dc_;
  const std::string label_;
};

}  // namespace zb

#endif  // ZB_NODE_UPLOAD_RTC_CHANNEL_H_
