/*
 * Adapts an rtc::DataChannel to the Channel interface by forwarding each call. The adapter keeps
 * only a weak pointer, which every method locks anew, so a call finds either a live channel or
 * none.
 */
#include "node/channel.h"

#include "rtc/data_channel.h"

namespace zb {

namespace {

class RtcChannel final : public Channel {
 public:
  explicit RtcChannel(const std::shared_ptr<rtc::DataChannel>& dc) : dc_(dc) {}

  Error sendText(std::string_view text) override {
    // The locked pointer keeps the channel alive until this call returns, even if its last other
    // owner lets go meanwhile.
    auto dc = dc_.lock();
    return dc ? dc->sendText(text) : gone();
  }
  Error sendBytes(const void* data, std::size_t len) override {
    auto dc = dc_.lock();
    return dc ? dc->sendBytes(data, len) : gone();
  }
  std::uint64_t bufferedAmount() const override {
    auto dc = dc_.lock();
    // A channel that is gone counts as having no backlog.
    return dc ? dc->bufferedAmount() : 0;
  }
  void close() override {
    if (auto dc = dc_.lock()) dc->close();
  }

  void setLowThreshold(std::uint64_t bytes) override {
    if (auto dc = dc_.lock()) dc->setBufferedAmountLowThreshold(bytes);
  }
  void onLow(std::function<void()> fn) override {
    if (auto dc = dc_.lock()) dc->onBufferedAmountLow(std::move(fn));
  }
  void onOpen(std::function<void()> fn) override {
    if (auto dc = dc_.lock()) dc->onOpen(std::move(fn));
  }
  void onClose(std::function<void()> fn) override {
    if (auto dc = dc_.lock()) dc->onClose(std::move(fn));
  }
  void onMessage(MessageHandler fn) override {
    if (auto dc = dc_.lock()) dc->onMessage(std::move(fn));
  }

 private:
  static Error gone() { return makeError("data channel closed"); }

  // Never reassigned, so threads can lock it at the same time without a mutex.
  const std::weak_ptr<rtc::DataChannel> dc_;
};

}  // namespace

std::shared_ptr<Channel> adaptChannel(const std::shared_ptr<rtc::DataChannel>& dc) {
  return std::make_shared<RtcChannel>(dc);
}

}  // namespace zb
