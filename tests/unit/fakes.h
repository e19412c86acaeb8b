// Stand-ins for the WebRTC stack under sessions and links: a channel that
// records what is sent and lets the test fire the stack's notifications,
// and a peer connection that counts closes and reports a chosen candidate
// pair. Safe for the tasks a test starts on other threads.
#ifndef ZB_TESTS_UNIT_FAKES_H_
#define ZB_TESTS_UNIT_FAKES_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/sync.h"
#include "node/channel.h"
#include "node/peer.h"

namespace zb::test {

struct SentMessage {
  bool isText;
  std::string bytes;
};

class FakeChannel final : public Channel {
 public:
  Error sendText(std::string_view text) override { return record(true, text); }
  Error sendBytes(const void* data, std::size_t len) override {
    return record(false, std::string_view(static_cast<const char*>(data), len));
  }
  std::uint64_t bufferedAmount() const override { return buffered.load(); }
  // Sends fail from now on, as on a closed channel of the stack.
  void close() override {
    MutexLock g(mu_);
    closed_ = true;
  }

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
  // The callbacks may hold a link, which holds this channel: a test calls it
  // when done, so that the link does not outlive the test.
  void forget() {
    low_ = nullptr;
    open_ = nullptr;
    close_ = nullptr;
    message_ = nullptr;
  }

  bool closed() {
    MutexLock g(mu_);
    return closed_;
  }
  // Waits until at least n messages were sent (or the wait ran out) and
  // returns every message sent so far.
  std::vector<SentMessage> sent(std::size_t n = 0, std::chrono::seconds wait = std::chrono::seconds(10)) {
    const SteadyTime deadline = std::chrono::steady_clock::now() + wait;
    MutexLock g(mu_);
    while (sent_.size() < n && sentMore_.waitUntil(mu_, deadline)) {
    }
    return sent_;
  }
  // As sent(), the texts only.
  std::vector<std::string> texts(std::size_t n = 0, std::chrono::seconds wait = std::chrono::seconds(10)) {
    std::vector<std::string> out;
    for (SentMessage& m : sent(n, wait)) {
      if (m.isText) out.push_back(std::move(m.bytes));
    }
    return out;
  }
  std::size_t count() {
    MutexLock g(mu_);
    return sent_.size();
  }

  std::atomic<std::uint64_t> buffered{0};
  std::atomic<std::uint64_t> threshold{0};
  // Sends fail once this many messages have been sent.
  std::atomic<std::size_t> failAfter{SIZE_MAX};

 private:
  Error record(bool isText, std::string_view bytes) {
    MutexLock g(mu_);
    if (closed_) return makeError("channel closed");
    if (sent_.size() >= failAfter) return makeError("channel gone");
    sent_.push_back({isText, std::string(bytes)});
    sentMore_.signalAll();
    return Error();
  }

  std::function<void()> low_, open_, close_;
  MessageHandler message_;
  Mutex mu_;
  CondVar sentMore_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<SentMessage> sent_ GUARDED_BY(mu_);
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

#endif  // ZB_TESTS_UNIT_FAKES_H_
