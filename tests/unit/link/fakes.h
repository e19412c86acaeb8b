// Stand-ins for the WebRTC stack under a link: a channel that records what
// is sent and lets the test fire the stack's notifications, and a peer
// connection that counts closes and reports a chosen candidate pair.
#ifndef ZB_TESTS_UNIT_LINK_FAKES_H_
#define ZB_TESTS_UNIT_LINK_FAKES_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "node/link/transport.h"
#include "node/peer.h"

namespace zb::test {

struct SentMessage {
  bool isText;
  std::string bytes;
};

class FakeChannel final : public LinkChannel {
 public:
  Error sendText(std::string_view text) override { return record(true, text); }
  Error sendBytes(const void* data, std::size_t len) override {
    return record(false, std::string_view(static_cast<const char*>(data), len));
  }
  std::uint64_t bufferedAmount() const override { return buffered.load(); }
  void close() override { closed = true; }

  void setLowThreshold(std::uint64_t bytes) override { threshold = bytes; }
  void onLow(std::function<void()> fn) override { low_ = std::move(fn); }
  void onOpen(std::function<void()> fn) override { open_ = std::move(fn); }
  void onClose(std::function<void()> fn) override { close_ = std::move(fn); }
  void onMessage(MessageHandler fn) override { message_ = std::move(fn); }

  // The stack's notifications, as its callback thread would deliver them.
  void fireLow() { low_(); }
  void fireOpen() { open_(); }
  void fireClose() { close_(); }
  void deliver(bool isText, std::string_view bytes) { message_(isText, bytes); }
  // Drops every callback, as the stack does once its connection has closed.
  // The callbacks hold the link, which holds this channel: a test calls it
  // when done, so that the link does not outlive the test.
  void forget() {
    low_ = nullptr;
    open_ = nullptr;
    close_ = nullptr;
    message_ = nullptr;
  }

  // Waits until at least n messages were sent (or the wait ran out) and
  // returns every message sent so far.
  std::vector<SentMessage> sent(std::size_t n = 0, std::chrono::seconds wait = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, wait, [&] { return sent_.size() >= n; });
    return sent_;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> g(mu_);
    return sent_.size();
  }

  std::atomic<std::uint64_t> buffered{0};
  std::atomic<std::uint64_t> threshold{0};
  std::atomic<bool> closed{false};
  // Sends fail once this many messages have been sent.
  std::atomic<std::size_t> failAfter{SIZE_MAX};

 private:
  Error record(bool isText, std::string_view bytes) {
    std::lock_guard<std::mutex> g(mu_);
    if (sent_.size() >= failAfter) return makeError("channel gone");
    sent_.push_back({isText, std::string(bytes)});
    cv_.notify_all();
    return Error();
  }

  std::function<void()> low_, open_, close_;
  MessageHandler message_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SentMessage> sent_;  // guarded by mu_
};

class FakePeer final : public Peer {
 public:
  void onStateChange(std::function<void(rtc::PeerState)> fn) override { state_ = std::move(fn); }
  Error setRemoteDescription(const rtc::SessionDescription&) override { return Error(); }
  Result<rtc::CandidatePair> selectedCandidatePair() override {
    if (!hasPair) return makeError("no pair selected");
    return rtc::CandidatePair{"host", "10.0.0.1", 1, "prflx", "10.0.0.2", 2};
  }
  std::string failureReason() override { return failure; }
  void close() override { ++closes; }

  void fireState(rtc::PeerState s) { state_(s); }
  // As FakeChannel::forget.
  void forget() { state_ = nullptr; }

  std::atomic<int> closes{0};
  bool hasPair = true;
  std::string failure;

 private:
  std::function<void(rtc::PeerState)> state_;
};

}  // namespace zb::test

#endif  // ZB_TESTS_UNIT_LINK_FAKES_H_
