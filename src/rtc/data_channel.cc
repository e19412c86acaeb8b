#include "rtc/data_channel.h"

#include "rtc/connection.h"
#include "rtc/dcep.h"

namespace zb::rtc {

DataChannel::DataChannel(std::string label, std::weak_ptr<Connection> connection)
    : label_(std::move(label)), connection_(std::move(connection)) {}

void DataChannel::onOpen(std::function<void()> fn) {
  bool late = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    onOpen_ = std::move(fn);
    late = openDelivered_ && state_ == State::Open;
  }
  // A channel we create can open before its creator gets to register a
  // handler; the handler then still runs, in order on the executor.
  if (late) {
    if (std::shared_ptr<Connection> conn = connection_.lock()) {
      conn->postCallback([self = shared_from_this()] { self->deliverOpen(); });
    }
  }
}

void DataChannel::onClose(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(mu_);
  onClose_ = std::move(fn);
}

void DataChannel::onMessage(MessageHandler fn) {
  std::lock_guard<std::mutex> g(mu_);
  onMessage_ = std::move(fn);
}

void DataChannel::onBufferedAmountLow(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(mu_);
  onLow_ = std::move(fn);
}

void DataChannel::setBufferedAmountLowThreshold(std::uint64_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  lowThreshold_ = bytes;
}

Error DataChannel::sendText(std::string_view text) {
  return send(dcep::kPpidText, dcep::kPpidTextEmpty, text.data(), text.size());
}

Error DataChannel::sendBytes(const void* data, std::size_t len) {
  return send(dcep::kPpidBinary, dcep::kPpidBinaryEmpty, data, len);
}

Error DataChannel::send(std::uint32_t ppid, std::uint32_t emptyPpid, const void* data, std::size_t len) {
  std::shared_ptr<Connection> conn = connection_.lock();
  {
    std::lock_guard<std::mutex> g(mu_);
    if (state_ != State::Open || conn == nullptr) return makeError("data channel \"" + label_ + "\" is not open");
    if (maxMessageSize_ != 0 && len > maxMessageSize_) {
      return makeError("message of " + std::to_string(len) + " bytes exceeds the peer's limit of " +
                       std::to_string(maxMessageSize_));
    }
    if (len == 0) {
      queue_.push_back(Outgoing{emptyPpid, std::string(1, '\0'), 0});
    } else {
      queue_.push_back(Outgoing{ppid, std::string(static_cast<const char*>(data), len), len});
    }
    buffered_ += len;
  }
  conn->scheduleFlush();
  return Error();
}

std::uint64_t DataChannel::bufferedAmount() const {
  std::lock_guard<std::mutex> g(mu_);
  return buffered_;
}

void DataChannel::close() {
  if (std::shared_ptr<Connection> conn = connection_.lock()) conn->closeChannel(shared_from_this());
}

void DataChannel::deliverOpen() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> g(mu_);
    openDelivered_ = true;
    fn = std::move(onOpen_);
    onOpen_ = nullptr;
  }
  if (fn) fn();
}

void DataChannel::deliverMessage(bool isText, std::string_view bytes) {
  MessageHandler fn;
  {
    std::lock_guard<std::mutex> g(mu_);
    fn = onMessage_;
  }
  if (fn) fn(isText, bytes);
}

void DataChannel::deliverClose() {
  // The last callback of this channel: dropping the handlers here breaks
  // the cycles of handlers that captured the channel itself.
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> g(mu_);
    fn = std::move(onClose_);
    onClose_ = nullptr;
    onOpen_ = nullptr;
    onLow_ = nullptr;
    onMessage_ = nullptr;
  }
  if (fn) fn();
}

void DataChannel::deliverBufferedAmountLow() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> g(mu_);
    fn = onLow_;
  }
  if (fn) fn();
}

}  // namespace zb::rtc
