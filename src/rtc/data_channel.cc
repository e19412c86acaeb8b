/*
 * Carries a channel from connecting through open and closing to closed, with a queue between
 * senders and the network thread. A send appends to the queue and asks for a flush, which takes
 * the front message from next(), reports it with sent(), and at the end of a closing channel gets
 * the stream reset. Handlers are taken out under the lock but run after its release, so they may
 * call back into the channel.
 */
#include "rtc/data_channel.h"

#include "rtc/connection.h"
#include "rtc/dcep.h"

namespace zb::rtc {

DataChannel::DataChannel(std::string label, std::weak_ptr<Connection> connection)
    : label_(std::move(label)), connection_(std::move(connection)) {}

void DataChannel::onOpen(std::function<void()> fn) {
  bool late = false;
  {
    MutexLock g(mu_);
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
  MutexLock g(mu_);
  onClose_ = std::move(fn);
}

void DataChannel::onMessage(MessageHandler fn) {
  MutexLock g(mu_);
  onMessage_ = std::move(fn);
}

void DataChannel::onBufferedAmountLow(std::function<void()> fn) {
  MutexLock g(mu_);
  onLow_ = std::move(fn);
}

void DataChannel::setBufferedAmountLowThreshold(std::uint64_t bytes) {
  MutexLock g(mu_);
  lowThreshold_ = bytes;
}

Error DataChannel::sendText(std::string_view text) {
  return send(dcep::kPpidText, dcep::kPpidTextEmpty, text.data(), text.size());
}

Error DataChannel::sendBytes(const void* data, std::size_t len) {
  return send(dcep::kPpidBinary, dcep::kPpidBinaryEmpty, data, len);
}

Error DataChannel::send(std::uint32_t ppid, std::uint32_t emptyPpid, const void* data, std::size_t len) {
  // Declared outside the locked block: were this the last reference, the connection would be
  // destroyed after mu_ is released, not under it.
  std::shared_ptr<Connection> conn = connection_.lock();
  {
    MutexLock g(mu_);
    if (state_ != State::Open || conn == nullptr) return makeError("data channel \"" + label_ + "\" is not open");
    if (maxMessageSize_ != 0 && len > maxMessageSize_) {
      return makeError("message of " + std::to_string(len) + " bytes exceeds the peer's limit of " +
                       std::to_string(maxMessageSize_));
    }
    if (len == 0) {
      // The placeholder byte counts as 0, so bufferedAmount() does not show it.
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
  MutexLock g(mu_);
  return buffered_;
}

void DataChannel::close() {
  std::shared_ptr<Connection> conn = connection_.lock();
  if (conn == nullptr || !beginClosing()) return;
  conn->closeChannel(shared_from_this());
}

bool DataChannel::beginClosing() {
  MutexLock g(mu_);
  if (state_ == State::Closing || state_ == State::Closed) return false;
  state_ = State::Closing;  // refuses sends from now on
  return true;
}

bool DataChannel::open(int sid, std::uint64_t maxMessageSize, std::string dcepMessage) {
  {
    MutexLock g(mu_);
    if (state_ != State::Connecting) return false;
    state_ = State::Open;
    maxMessageSize_ = maxMessageSize;
    queue_.push_front(Outgoing{dcep::kPpidControl, std::move(dcepMessage), 0});
  }
  // A send may get in as soon as the lock is released, but the flush it asks for runs on this same
  // thread, after sid_ is set.
  sid_ = sid;
  return true;
}

bool DataChannel::live() const {
  MutexLock g(mu_);
  return state_ == State::Open && !peerReset_;
}

void DataChannel::closeAfterPeer() {
  // An ACK not sent yet has lost its point, and aiortc takes an ACK for a
  // channel it has already dropped as fatal to the whole connection.
  MutexLock g(mu_);
  // This may pop the element next() handed out, so it must not run between next() and the matching
  // sent().
  if (!queue_.empty() && queue_.front().ppid == dcep::kPpidControl) queue_.pop_front();
  if (state_ == State::Open) state_ = State::Closing;
}

DataChannel::Next DataChannel::next() {
  MutexLock g(mu_);
  if (!queue_.empty()) return Next{&queue_.front(), false};
  if (state_ == State::Closing && !resetSent_) {
    // Set as the reset is handed out: a caller that cannot carry it out at once must remember it,
    // since next() will not ask again.
    resetSent_ = true;
    return Next{nullptr, true};
  }
  return Next{};
}

// Needs a non-empty queue. With a threshold of 1000 and 1500 buffered, a message of 600 leaves 900
// and gives true; the next one, of 400, starts from 900 and gives false.
bool DataChannel::sent() {
  MutexLock g(mu_);
  std::uint64_t before = buffered_;
  buffered_ -= queue_.front().counted;
  queue_.pop_front();
  return before > lowThreshold_ && buffered_ <= lowThreshold_;
}

// This and outgoingResetDone() each set their own flag and return the other's, so whichever reset
// finishes second gives true.
bool DataChannel::incomingResetDone() {
  peerReset_ = true;
  return resetDone_;
}

bool DataChannel::outgoingResetDone() {
  resetDone_ = true;
  return peerReset_;
}

bool DataChannel::finish() {
  MutexLock g(mu_);
  if (state_ == State::Closed) return false;
  state_ = State::Closed;
  queue_.clear();
  return true;
}

void DataChannel::deliverOpen() {
  std::function<void()> fn;
  {
    MutexLock g(mu_);
    // Set in the same locked section that takes the handler: an onOpen racing with this either has
    // its handler run here or sees the flag and posts another deliverOpen.
    openDelivered_ = true;
    fn = std::move(onOpen_);
    onOpen_ = nullptr;
  }
  if (fn) fn();
}

void DataChannel::deliverMessage(bool isText, std::string_view bytes) {
  MessageHandler fn;
  {
    MutexLock g(mu_);
    // Copied, not moved: later messages need the handler too.
    fn = onMessage_;
  }
  if (fn) fn(isText, bytes);
}

void DataChannel::deliverClose() {
  // The last callback of this channel: dropping the handlers here breaks
  // the cycles of handlers that captured the channel itself.
  std::function<void()> fn;
  {
    MutexLock g(mu_);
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
    MutexLock g(mu_);
    fn = onLow_;
  }
  if (fn) fn();
}

}  // namespace zb::rtc
