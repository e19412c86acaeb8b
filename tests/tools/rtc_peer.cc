// Exposes one peer connection of our WebRTC stack over standard input and
// output, one JSON object per line, so that tests written against another
// stack can drive it.
//
// Commands (stdin), each answered by one line {"reply": <op>, ...} with an
// "error" member when it failed:
//   {"op":"offer","channels":["a",...]}   create channels, offer, gather
//   {"op":"answer","sdp":"..."}           apply an offer, answer, gather
//   {"op":"remote","type":"answer","sdp":"..."}
//   {"op":"channel","label":"a"}          a channel created after negotiation
//   {"op":"send","label":"a","text":"..."} or {"op":"send","label":"a","hex":"..."}
//   {"op":"stream","label":"a","size":N,"chunk":M,"seed":S}
//                  N pseudo-random bytes in binary messages of M bytes,
//                  paced by the buffered amount; replies with their SHA-256
//   {"op":"digest","label":"a"}           SHA-256 of the binary bytes received
//   {"op":"pair"}                         the selected candidate pair
//   {"op":"close_channel","label":"a"}    {"op":"close"}
// Events (stdout): {"event":"state","state":...} (with "reason" when failed),
// {"event":"channel","label":...}
// (a channel the peer opened), {"event":"open"|"close","label":...} and
// {"event":"message","label":...,"text":bool,"data"|"hex":...} for messages
// of at most 1024 bytes. The end of stdin closes the connection and exits.
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/hex.h"
#include "base/sync.h"
#include "rtc/peer_connection.h"

namespace {

using Json = nlohmann::json;
using zb::rtc::DataChannel;
using zb::rtc::PeerConnection;

constexpr std::size_t kEventMessageLimit = 1024;
constexpr std::uint64_t kLowThreshold = 1024 * 1024;
constexpr auto kGatherWait = std::chrono::seconds(3);
constexpr auto kStallLimit = std::chrono::seconds(30);

std::mutex outMu;

void emit(const Json& j) {
  std::lock_guard<std::mutex> g(outMu);
  std::cout << j.dump() << std::endl;
}

// What arrived on one channel, and whether it has closed.
struct Received {
  zb::Signal closed;  // the channel closed
  std::mutex mu;
  zb::Sha256 hash;  // guarded by mu
  std::uint64_t bytes = 0;  // guarded by mu
  std::uint64_t messages = 0;  // guarded by mu
};

class Tool {
 public:
  explicit Tool(std::shared_ptr<PeerConnection> pc) : pc_(std::move(pc)) {
    pc_->onStateChange([this, closed = closed_](zb::rtc::PeerState s) {
      Json ev = {{"event", "state"}, {"state", zb::rtc::stateName(s)}};
      if (s == zb::rtc::PeerState::Failed) ev["reason"] = pc_->failureReason();
      emit(ev);
      if (s == zb::rtc::PeerState::Closed) closed->raise();
    });
    pc_->onDataChannel([this](std::shared_ptr<DataChannel> ch) {
      // Attached first: a command that follows the event finds the channel.
      attach(ch);
      emit({{"event", "channel"}, {"label", ch->label()}});
    });
  }

  Json run(const Json& cmd) {
    std::string op = cmd.value("op", "");
    if (op == "offer") return offer(cmd);
    if (op == "answer") return answer(cmd);
    if (op == "remote") return failure(pc_->setRemoteDescription({cmd.value("type", ""), cmd.value("sdp", "")}));
    if (op == "channel") {
      auto ch = pc_->createDataChannel(cmd.value("label", ""));
      if (!ch.ok()) return failure(ch.error());
      attach(ch.value());
      return Json::object();
    }
    if (op == "send") return send(cmd);
    if (op == "stream") return stream(cmd);
    if (op == "digest") return digest(cmd);
    if (op == "pair") return pair();
    if (op == "close_channel") {
      if (auto ch = channel(cmd.value("label", ""))) ch->close();
      return Json::object();
    }
    if (op == "close") {
      pc_->close();
      return Json::object();
    }
    return {{"error", "unknown op"}};
  }

  // Closes the connection and waits, briefly, for its last callbacks so
  // that none runs while the process exits.
  void shutdown() {
    pc_->close();
    closed_->wait(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  }

 private:
  static Json failure(const zb::Error& e) { return e ? Json{{"error", e.text()}} : Json::object(); }

  void attach(const std::shared_ptr<DataChannel>& ch) {
    auto rx = std::make_shared<Received>();
    {
      std::lock_guard<std::mutex> g(mu_);
      channels_[ch->label()] = ch;
      received_[ch->label()] = rx;
    }
    std::string label = ch->label();
    ch->onOpen([label] { emit({{"event", "open"}, {"label", label}}); });
    ch->onClose([label, rx] {
      rx->closed.raise();
      emit({{"event", "close"}, {"label", label}});
    });
    ch->onMessage([label, rx](bool text, std::string_view bytes) {
      if (!text) {
        std::lock_guard<std::mutex> g(rx->mu);
        rx->hash.update(bytes.data(), bytes.size());
        rx->bytes += bytes.size();
        rx->messages++;
      }
      if (bytes.size() > kEventMessageLimit) return;
      Json ev = {{"event", "message"}, {"label", label}, {"text", text}};
      if (text) {
        ev["data"] = std::string(bytes);
      } else {
        ev["hex"] = zb::hexEncode(bytes.data(), bytes.size());
      }
      emit(ev);
    });
  }

  std::shared_ptr<DataChannel> channel(const std::string& label) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = channels_.find(label);
    return it == channels_.end() ? nullptr : it->second;
  }

  Json described(const zb::Result<zb::rtc::SessionDescription>& d) {
    if (!d.ok()) return failure(d.error());
    auto done = pc_->gatheringComplete();
    if (zb::Error e = pc_->setLocalDescription(d.value())) return failure(e);
    done->wait(std::chrono::steady_clock::now() + kGatherWait);
    zb::rtc::SessionDescription full = pc_->localDescription();
    return {{"type", full.type}, {"sdp", full.sdp}};
  }

  Json offer(const Json& cmd) {
    for (const auto& label : cmd.value("channels", Json::array())) {
      auto ch = pc_->createDataChannel(label.get<std::string>());
      if (!ch.ok()) return failure(ch.error());
      attach(ch.value());
    }
    return described(pc_->createOffer());
  }

  Json answer(const Json& cmd) {
    if (zb::Error e = pc_->setRemoteDescription({"offer", cmd.value("sdp", "")})) return failure(e);
    return described(pc_->createAnswer());
  }

  Json send(const Json& cmd) {
    auto ch = channel(cmd.value("label", ""));
    if (!ch) return {{"error", "no such channel"}};
    if (cmd.contains("text")) return failure(ch->sendText(cmd["text"].get<std::string>()));
    auto bytes = zb::hexDecode(cmd.value("hex", ""));
    if (!bytes) return {{"error", "bad hex"}};
    return failure(ch->sendBytes(bytes->data(), bytes->size()));
  }

  Json stream(const Json& cmd) {
    auto ch = channel(cmd.value("label", ""));
    std::shared_ptr<Received> rx = received(cmd.value("label", ""));
    if (!ch || !rx) return {{"error", "no such channel"}};
    std::uint64_t size = cmd.value("size", 0ull);
    std::size_t chunk = cmd.value("chunk", 16384ull);
    std::mt19937_64 rng(cmd.value("seed", 1ull));
    auto low = std::make_shared<zb::WakeFlag>();
    ch->setBufferedAmountLowThreshold(kLowThreshold);
    ch->onBufferedAmountLow([low] { low->set(); });
    zb::Sha256 hash;
    std::string buf;
    auto start = std::chrono::steady_clock::now();
    for (std::uint64_t sent = 0; sent < size; sent += buf.size()) {
      while (ch->bufferedAmount() > kLowThreshold) {
        int woke = zb::waitAny({low.get(), &rx->closed}, std::chrono::steady_clock::now() + kStallLimit);
        if (woke < 0) return {{"error", "send stalled"}};
        if (woke == 1) return {{"error", "channel closed"}};
      }
      buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(chunk, size - sent)));
      for (char& c : buf) c = static_cast<char>(rng());
      hash.update(buf.data(), buf.size());
      if (zb::Error e = ch->sendBytes(buf.data(), buf.size())) return failure(e);
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    zb::Digest d = hash.peek();
    return {{"sha256", zb::hexEncode(d.data(), d.size())}, {"bytes", size}, {"ms", ms.count()}};
  }

  std::shared_ptr<Received> received(const std::string& label) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = received_.find(label);
    return it == received_.end() ? nullptr : it->second;
  }

  Json digest(const Json& cmd) {
    std::shared_ptr<Received> rx = received(cmd.value("label", ""));
    if (!rx) return {{"error", "no such channel"}};
    std::lock_guard<std::mutex> g(rx->mu);
    zb::Digest d = rx->hash.peek();
    return {{"sha256", zb::hexEncode(d.data(), d.size())}, {"bytes", rx->bytes}, {"messages", rx->messages}};
  }

  Json pair() {
    auto p = pc_->selectedCandidatePair();
    if (!p.ok()) return failure(p.error());
    return {{"local", p->localType}, {"remote", p->remoteType}};
  }

  const std::shared_ptr<PeerConnection> pc_;
  const std::shared_ptr<zb::Signal> closed_ = std::make_shared<zb::Signal>();
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<DataChannel>> channels_;  // guarded by mu_
  std::map<std::string, std::shared_ptr<Received>> received_;  // guarded by mu_
};

}  // namespace

int main() {
  zb::rtc::Api api;
  auto pc = PeerConnection::create(api, {});
  if (!pc.ok()) {
    std::cerr << pc.error().text() << std::endl;
    return 1;
  }
  Tool tool(pc.value());
  emit({{"event", "ready"}});
  std::string line;
  while (std::getline(std::cin, line)) {
    Json cmd = Json::parse(line, nullptr, false);
    Json reply = cmd.is_object() ? tool.run(cmd) : Json{{"error", "not a JSON object"}};
    reply["reply"] = cmd.is_object() ? cmd.value("op", "") : "";
    emit(reply);
  }
  tool.shutdown();
  return 0;
}
