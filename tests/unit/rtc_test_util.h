// Helpers for tests that run two WebRTC stacks in one process: recorders for
// connection and channel callbacks, and a non-trickle offer/answer exchange.
// Every wait has a deadline so that a broken stack fails a test instead of
// hanging it; none of them asserts on speed.
#ifndef ZB_TESTS_UNIT_RTC_TEST_UTIL_H_
#define ZB_TESTS_UNIT_RTC_TEST_UTIL_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/peer_connection.h"

namespace zb::rtc::testing {

// Long enough for any healthy run on a loaded machine.
constexpr std::chrono::seconds kPatience(30);

// Waits on a condition over some recorded state, with the kPatience cap.
class Recorder {
 public:
  bool waitUntil(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, kPatience, done);
  }
  template <typename Fn>
  void update(Fn fn) {
    {
      std::lock_guard<std::mutex> g(mu_);
      fn();
    }
    cv_.notify_all();
  }

 protected:
  std::mutex mu_;
  std::condition_variable cv_;
};

struct Message {
  bool text;
  std::string bytes;
};

// Records everything a channel reports. Callbacks hold the log by shared
// pointer: they may run after the test is done with it.
class ChannelLog : public Recorder {
 public:
  static std::shared_ptr<ChannelLog> attach(std::shared_ptr<DataChannel> ch) {
    auto log = std::shared_ptr<ChannelLog>(new ChannelLog(ch));
    ch->onOpen([log] { log->update([&] { log->opened = true; }); });
    ch->onClose([log] { log->update([&] { log->closed = true; }); });
    ch->onMessage([log](bool text, std::string_view bytes) {
      log->update([&] {
        log->closedBeforeMessage = log->closedBeforeMessage || log->closed;
        log->messages.push_back(Message{text, std::string(bytes)});
      });
    });
    return log;
  }
  bool waitOpen() {
    return waitUntil([&] { return opened; });
  }
  bool waitClosed() {
    return waitUntil([&] { return closed; });
  }
  bool waitMessages(std::size_t n) {
    return waitUntil([&] { return messages.size() >= n; });
  }
  std::vector<Message> snapshot() {
    std::lock_guard<std::mutex> g(mu_);
    return messages;
  }

  const std::shared_ptr<DataChannel> channel;
  bool opened = false;  // guarded by mu_
  bool closed = false;  // guarded by mu_
  bool closedBeforeMessage = false;  // guarded by mu_
  std::vector<Message> messages;  // guarded by mu_

 private:
  explicit ChannelLog(std::shared_ptr<DataChannel> ch) : channel(std::move(ch)) {}
};

// A peer connection's states and the channels its peer opened.
class PeerLog : public Recorder {
 public:
  bool waitState(PeerState s) {
    return waitUntil([&] { return std::find(states.begin(), states.end(), s) != states.end(); });
  }
  std::shared_ptr<ChannelLog> waitRemoteChannel(std::size_t index = 0) {
    if (!waitUntil([&] { return remoteChannels.size() > index; })) return nullptr;
    std::lock_guard<std::mutex> g(mu_);
    return remoteChannels[index];
  }
  std::vector<PeerState> stateSnapshot() {
    std::lock_guard<std::mutex> g(mu_);
    return states;
  }

  std::vector<PeerState> states;  // guarded by mu_
  std::vector<std::shared_ptr<ChannelLog>> remoteChannels;  // guarded by mu_

};

// A peer connection wired to a PeerLog; closed when the test ends.
class Peer {
 public:
  explicit Peer(Api& api, const std::vector<IceServer>& servers = {}) : log(std::make_shared<PeerLog>()) {
    auto created = PeerConnection::create(api, servers);
    if (!created.ok()) return;
    pc = created.value();
    std::shared_ptr<PeerLog> l = log;
    pc->onStateChange([l](PeerState s) { l->update([&] { l->states.push_back(s); }); });
    pc->onDataChannel([l](std::shared_ptr<DataChannel> ch) {
      // Attached inside the callback, so no message can be missed.
      auto channelLog = ChannelLog::attach(ch);
      l->update([&] { l->remoteChannels.push_back(channelLog); });
    });
  }
  ~Peer() {
    if (pc) pc->close();
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::shared_ptr<PeerConnection> pc;
  const std::shared_ptr<PeerLog> log;
};

// Sets a description the node's way: signal first, then set, then wait for
// gathering; returns the description with its candidates, or an error when
// gathering has not completed within 10 s.
inline Result<SessionDescription> gather(PeerConnection& pc, const SessionDescription& d) {
  auto done = pc.gatheringComplete();
  if (Error e = pc.setLocalDescription(d)) return e;
  if (!done->wait(std::chrono::steady_clock::now() + std::chrono::seconds(10))) {
    return makeError("gathering did not complete");
  }
  return pc.localDescription();
}

// One offer/answer exchange; the offerer's channels must exist already.
// answerEdit may change the answer's SDP before the offerer applies it.
inline Error negotiate(PeerConnection& offerer, PeerConnection& answerer,
                       const std::function<void(std::string&)>& answerEdit = nullptr) {
  auto offer = offerer.createOffer();
  if (!offer.ok()) return offer.error();
  auto fullOffer = gather(offerer, offer.value());
  if (!fullOffer.ok()) return fullOffer.error();
  if (Error e = answerer.setRemoteDescription(fullOffer.value())) return e;
  auto answer = answerer.createAnswer();
  if (!answer.ok()) return answer.error();
  auto fullAnswer = gather(answerer, answer.value());
  if (!fullAnswer.ok()) return fullAnswer.error();
  SessionDescription a = fullAnswer.value();
  if (answerEdit) answerEdit(a.sdp);
  return offerer.setRemoteDescription(a);
}

}  // namespace zb::rtc::testing

#endif  // ZB_TESTS_UNIT_RTC_TEST_UTIL_H_
