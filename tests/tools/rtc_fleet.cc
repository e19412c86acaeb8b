// Many peer connections of our WebRTC stack in one process, each with one
// data channel, driven over standard input and output (one JSON object per
// line) so that a test can run two of these against each other.
//
// Commands, each answered by one line {"reply": <op>, ...}, with "error"
// when it failed:
//   {"op":"offer","count":N}          N connections, channel "c<i>" on the
//                                     i-th; replies {"offers":[sdp, ...]}
//   {"op":"answer","offers":[...]}    one connection per offer; replies
//                                     {"answers":[sdp, ...]}
//   {"op":"remote","answers":[...]}   applies the answers
//   {"op":"open"}                     waits until every channel is open
//   {"op":"send","size":S}            S pseudo-random bytes on every channel
//                                     at once, in 16384-byte messages with
//                                     the node's flow control; replies
//                                     {"sha256":[...]} per channel
//   {"op":"received","size":S}        waits until S bytes arrived on every
//                                     channel; replies {"sha256":[...]}
//   {"op":"close"}                    closes every connection, waits for
//                                     "closed" and lets them go
//   {"op":"resources"}                {"fds":n,"threads":n} of this process
// Deadlines keep a broken stack from hanging the test.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/hex.h"
#include "base/sync.h"
#include "rtc/peer_connection.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using zb::rtc::DataChannel;
using zb::rtc::PeerConnection;
using zb::rtc::PeerState;

constexpr std::size_t kMessage = 16384;
constexpr std::uint64_t kHighWater = 4u << 20;
constexpr std::uint64_t kLowThreshold = 1u << 20;
constexpr auto kPatience = std::chrono::seconds(60);

int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

std::string hex(const zb::Digest& d) { return zb::hexEncode(d.data(), d.size()); }

// One connection and its channel, whichever side opened it.
struct Link {
  std::shared_ptr<PeerConnection> pc;
  zb::Signal closed;
  zb::Mailbox<std::shared_ptr<DataChannel>> channel;
  zb::Signal opened;
  std::mutex mu;
  zb::Sha256 hash;  // guarded by mu
  std::uint64_t bytes = 0;  // guarded by mu
};

class Fleet {
 public:
  Json run(const Json& cmd) {
    std::string op = cmd.value("op", "");
    if (op == "offer") return offer(cmd.value("count", 0));
    if (op == "answer") return answer(cmd.at("offers"));
    if (op == "remote") return remote(cmd.at("answers"));
    if (op == "open") return open();
    if (op == "send") return send(cmd.value("size", 0ull));
    if (op == "received") return received(cmd.value("size", 0ull));
    if (op == "close") return close();
    if (op == "resources") return {{"fds", countEntries("/proc/self/fd")}, {"threads", countEntries("/proc/self/task")}};
    return {{"error", "unknown op"}};
  }

 private:
  zb::Result<std::shared_ptr<Link>> newLink() {
    auto pc = PeerConnection::create(api_, {});
    if (!pc.ok()) return pc.error();
    auto link = std::make_shared<Link>();
    link->pc = pc.value();
    // Callbacks hold the link weakly: it owns the connection, which owns them.
    std::weak_ptr<Link> weak = link;
    link->pc->onStateChange([weak](PeerState s) {
      if (auto l = weak.lock(); l && s == PeerState::Closed) l->closed.raise();
    });
    link->pc->onDataChannel([weak](std::shared_ptr<DataChannel> ch) {
      if (auto l = weak.lock()) attach(l, ch);
    });
    links_.push_back(link);
    return link;
  }

  static void attach(const std::shared_ptr<Link>& link, const std::shared_ptr<DataChannel>& ch) {
    std::weak_ptr<Link> weak = link;
    ch->onOpen([weak] {
      if (auto l = weak.lock()) l->opened.raise();
    });
    ch->onMessage([weak](bool, std::string_view m) {
      if (auto l = weak.lock()) {
        std::lock_guard<std::mutex> g(l->mu);
        l->hash.update(m.data(), m.size());
        l->bytes += m.size();
      }
    });
    link->channel.put(ch);
  }

  std::string describe(PeerConnection& pc, const zb::Result<zb::rtc::SessionDescription>& d, zb::Error* err) {
    if (!d.ok()) {
      *err = d.error();
      return "";
    }
    auto done = pc.gatheringComplete();
    if (zb::Error e = pc.setLocalDescription(d.value())) {
      *err = e;
      return "";
    }
    done->wait(Clock::now() + std::chrono::seconds(3));
    return pc.localDescription().sdp;
  }

  Json offer(int count) {
    Json offers = Json::array();
    for (int i = 0; i < count; ++i) {
      auto link = newLink();
      if (!link.ok()) return {{"error", link.error().text()}};
      auto ch = link.value()->pc->createDataChannel("c" + std::to_string(i));
      if (!ch.ok()) return {{"error", ch.error().text()}};
      attach(link.value(), ch.value());
      zb::Error err;
      offers.push_back(describe(*link.value()->pc, link.value()->pc->createOffer(), &err));
      if (err) return {{"error", err.text()}};
    }
    return {{"offers", offers}};
  }

  Json answer(const Json& offers) {
    Json answers = Json::array();
    for (const auto& sdp : offers) {
      auto link = newLink();
      if (!link.ok()) return {{"error", link.error().text()}};
      PeerConnection& pc = *link.value()->pc;
      if (zb::Error e = pc.setRemoteDescription({"offer", sdp.get<std::string>()})) return {{"error", e.text()}};
      zb::Error err;
      answers.push_back(describe(pc, pc.createAnswer(), &err));
      if (err) return {{"error", err.text()}};
    }
    return {{"answers", answers}};
  }

  Json remote(const Json& answers) {
    if (answers.size() != links_.size()) return {{"error", "one answer per offer"}};
    for (std::size_t i = 0; i < answers.size(); ++i) {
      if (zb::Error e = links_[i]->pc->setRemoteDescription({"answer", answers[i].get<std::string>()})) {
        return {{"error", e.text()}};
      }
    }
    return Json::object();
  }

  Json open() {
    for (const auto& link : links_) {
      if (zb::waitAny({&link->channel}, Clock::now() + kPatience) < 0) return {{"error", "no channel"}};
      // A channel announced by the peer is open already.
      if (!link->opened.wait(Clock::now() + kPatience)) return {{"error", "channel did not open"}};
    }
    return {{"open", links_.size()}};
  }

  Json send(std::uint64_t size) {
    std::vector<std::string> digests(links_.size());
    std::vector<std::string> errors(links_.size());
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < links_.size(); ++i) {
      senders.emplace_back([&, i] {
        DataChannel& ch = **links_[i]->channel.peek();
        auto low = std::make_shared<zb::WakeFlag>();
        ch.setBufferedAmountLowThreshold(kLowThreshold);
        ch.onBufferedAmountLow([low] { low->set(); });
        std::mt19937_64 rng(i + 1);
        zb::Sha256 hash;
        std::string buf;
        for (std::uint64_t sent = 0; sent < size; sent += buf.size()) {
          while (ch.bufferedAmount() > kHighWater) {
            if (zb::waitAny({low.get()}, Clock::now() + kPatience) < 0) {
              errors[i] = "send stalled";
              return;
            }
          }
          buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kMessage, size - sent)));
          for (char& c : buf) c = static_cast<char>(rng());
          hash.update(buf.data(), buf.size());
          if (zb::Error e = ch.sendBytes(buf.data(), buf.size())) {
            errors[i] = e.text();
            return;
          }
        }
        digests[i] = hex(hash.peek());
      });
    }
    for (auto& t : senders) t.join();
    for (const auto& e : errors) {
      if (!e.empty()) return {{"error", e}};
    }
    return {{"sha256", digests}};
  }

  Json received(std::uint64_t size) {
    Json digests = Json::array();
    Clock::time_point deadline = Clock::now() + kPatience;
    for (const auto& link : links_) {
      for (;;) {
        {
          std::lock_guard<std::mutex> g(link->mu);
          if (link->bytes >= size) {
            digests.push_back(hex(link->hash.peek()));
            break;
          }
        }
        if (Clock::now() > deadline) return {{"error", "not all bytes arrived"}};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return {{"sha256", digests}};
  }

  Json close() {
    for (const auto& link : links_) link->pc->close();
    for (const auto& link : links_) {
      if (!link->closed.wait(Clock::now() + kPatience)) return {{"error", "a connection did not close"}};
    }
    links_.clear();
    return Json::object();
  }

  zb::rtc::Api api_;
  std::vector<std::shared_ptr<Link>> links_;
};

}  // namespace

int main() {
  Fleet fleet;
  std::string line;
  while (std::getline(std::cin, line)) {
    Json cmd = Json::parse(line, nullptr, false);
    Json reply = cmd.is_object() ? fleet.run(cmd) : Json{{"error", "not a JSON object"}};
    reply["reply"] = cmd.is_object() ? cmd.value("op", "") : "";
    std::cout << reply.dump() << std::endl;
  }
  return 0;
}
