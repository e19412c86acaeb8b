// Throughput of the WebRTC stack between two connections in one process:
// connection set-up time, then 9 MiB in 16 KiB messages paced the way the
// node paces a chunk (wait while more than 1 MiB is buffered), received and
// hashed on the other side. Run inside the test network namespace.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/sync.h"
#include "rtc/peer_connection.h"

namespace {

using Clock = std::chrono::steady_clock;
using zb::rtc::DataChannel;
using zb::rtc::PeerConnection;
using zb::rtc::PeerState;

constexpr std::size_t kSize = 9 * 1024 * 1024;
// Must divide kSize evenly, because transfer() sends whole pieces only: 9437184 / 16384 = 576
// messages.
constexpr std::size_t kChunk = 16384;
// Serves both as the limit above which the sender waits and as the channel's low threshold, so the
// wake-up comes at the level where sending may resume.
constexpr std::uint64_t kThreshold = 1024 * 1024;
constexpr int kRounds = 5;
constexpr auto kPatience = std::chrono::seconds(30);

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int fail(const char* what) {
  std::fprintf(stderr, "bench_rtc_transfer: %s\n", what);
  return 1;
}

// One negotiated link: a offers and owns sender, b answers and owns receiver, the far end of the
// same channel.
struct Pair {
  std::shared_ptr<PeerConnection> a, b;
  std::shared_ptr<DataChannel> sender, receiver;
};

zb::Result<zb::rtc::SessionDescription> gathered(PeerConnection& pc, const zb::rtc::SessionDescription& d) {
  auto done = pc.gatheringComplete();
  if (zb::Error e = pc.setLocalDescription(d)) return e;
  // The outcome of the wait is ignored: after 3 s the description is returned with whatever
  // candidates it holds by then.
  done->wait(Clock::now() + std::chrono::seconds(3));
  return pc.localDescription();
}

zb::Error connect(zb::rtc::Api& api, Pair* p) {
  auto a = PeerConnection::create(api, {});
  auto b = PeerConnection::create(api, {});
  if (!a.ok() || !b.ok()) return zb::makeError("cannot create connections");
  p->a = a.value();
  p->b = b.value();
  auto arrived = std::make_shared<zb::Mailbox<std::shared_ptr<DataChannel>>>();
  p->b->onDataChannel([arrived](std::shared_ptr<DataChannel> ch) { arrived->put(ch); });
  // The channel has to exist before createOffer(), since an offer covers data channels only if one
  // has been created.
  auto ch = p->a->createDataChannel("bench");
  if (!ch.ok()) return ch.error();
  p->sender = ch.value();
  auto opened = std::make_shared<zb::Signal>();
  p->sender->onOpen([opened] { opened->raise(); });
  auto offer = gathered(*p->a, p->a->createOffer().value());
  if (!offer.ok()) return offer.error();
  if (zb::Error e = p->b->setRemoteDescription(offer.value())) return e;
  auto answer = gathered(*p->b, p->b->createAnswer().value());
  if (!answer.ok()) return answer.error();
  if (zb::Error e = p->a->setRemoteDescription(answer.value())) return e;
  if (!opened->wait(Clock::now() + kPatience)) return zb::makeError("channel did not open");
  // The sender's end opening does not prove that b's callback has run, so its arrival is awaited
  // separately; 0 is the index of the only item waited on.
  if (zb::waitAny({arrived.get()}, Clock::now() + kPatience) != 0) return zb::makeError("no remote channel");
  p->receiver = *arrived->peek();
  return zb::Error();
}

// Sends kSize bytes and returns the time until the last one arrived intact.
zb::Result<Clock::duration> transfer(Pair& p, const std::string& data) {
  // The callback shares ownership of this state because it stays installed on the receiver after
  // transfer() returns, until the next round replaces it.
  auto hash = std::make_shared<zb::Sha256>();
  auto received = std::make_shared<std::atomic<std::size_t>>(0);
  auto done = std::make_shared<zb::Signal>();
  p.receiver->onMessage([hash, received, done](bool, std::string_view m) {
    hash->update(m.data(), m.size());  // one callback at a time: no lock needed
    // fetch_add returns the count before this message, so the last one sees 9420800 + 16384 =
    // 9437184 and raises done. Hashing comes first, so the digest is complete by then.
    if (received->fetch_add(m.size()) + m.size() == kSize) done->raise();
  });
  auto low = std::make_shared<zb::WakeFlag>();
  p.sender->setBufferedAmountLowThreshold(kThreshold);
  p.sender->onBufferedAmountLow([low] { low->set(); });
  Clock::time_point start = Clock::now();
  for (std::size_t at = 0; at < kSize; at += kChunk) {
    // The amount is tested before each send, so it can pass the threshold by one message: 64
    // queued messages make exactly 1048576 and still let a 65th through. Each wait gets a fresh 30
    // s.
    while (p.sender->bufferedAmount() > kThreshold) {
      if (zb::waitAny({low.get()}, Clock::now() + kPatience) < 0) return zb::makeError("sender stalled");
    }
    if (zb::Error e = p.sender->sendBytes(data.data() + at, kChunk)) return e;
  }
  if (!done->wait(Clock::now() + kPatience)) return zb::makeError("transfer did not finish");
  Clock::duration took = Clock::now() - start;
  // Checked after the clock has stopped, so hashing the source again does not count towards the
  // time.
  if (hash->peek() != zb::sha256(data)) return zb::makeError("data arrived damaged");
  return took;
}

}  // namespace

int main() {
  zb::rtc::Api api;
  std::string data(kSize, '\0');
  // The fixed seed gives the same bytes on every run.
  std::mt19937_64 rng(1);
  for (char& c : data) c = static_cast<char>(rng());

  Pair p;
  Clock::time_point start = Clock::now();
  if (zb::Error e = connect(api, &p)) return fail(e.text().c_str());
  std::printf("rtc_connect_to_open: %.1f ms\n", ms(Clock::now() - start));

  std::vector<double> times;
  // All rounds reuse one connection, so set-up time is in none of them.
  for (int i = 0; i < kRounds; ++i) {
    auto took = transfer(p, data);
    if (!took.ok()) return fail(took.error().text().c_str());
    times.push_back(ms(took.value()));
  }
  std::sort(times.begin(), times.end());
  // With five rounds this is index 2, the middle value; an even count would pick the upper of the
  // two middle ones.
  double median = times[times.size() / 2];
  std::printf("rtc_transfer_9mib_median: %.1f ms\n", median);
  std::printf("rtc_transfer_9mib_best: %.1f ms\n", times.front());
  // Decimal megabytes: a median of 100 ms gives 9.437 / 0.1 = 94.4 MB/s.
  std::printf("rtc_throughput_median: %.1f MB/s\n", kSize / 1e6 / (median / 1e3));
  p.a->close();
  p.b->close();
  return 0;
}
