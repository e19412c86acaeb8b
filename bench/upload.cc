// End-to-end upload throughput: an uploader on our own stack stores 64
// chunks of 9 MiB with permits over 4 channels of one session of a real
// node process, keeping at most 8 chunks in flight. Beside it, in the same
// run, the stack alone moves the same bytes between two connections in this
// process, so the node's share of the cost can be read off.
//
// Prints MB/s end to end (first command to last "OK"), the median and 99th
// percentile time from a chunk's last byte to its "OK", the node's CPU per
// GiB and peak RSS, and the stack's own MB/s. The last byte is the moment
// the uploader queued it: the time to "OK" includes draining what the
// channel still had queued before it. That time is split at the moment the
// node's "stored" event is read, into the way in (the channel's backlog,
// writing, the hash, the flushes) and the reply's way back, so that a tail
// shows where it comes from. Run from the repository root (make bench),
// inside the test network namespace. With ZB_WINDOWS_NODE naming the Windows
// build's zbnode.exe (make bench-windows), the same upload into that node
// under wine follows, for its MB/s beside the Linux node's; wine's own cost
// is part of that figure.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/hex.h"
#include "base/sync.h"
#include "rtc/peer_connection.h"
#include "support/node_process.h"

namespace zb {
namespace {

using namespace std::chrono_literals;
using namespace bench;

constexpr int kChunks = 64;
constexpr int kChannels = 4;
constexpr int kInFlight = 8;
constexpr std::size_t kChunkBytes = 9437184;
constexpr std::size_t kPiece = 16384;
constexpr std::uint64_t kHighWater = 4 << 20;
constexpr std::uint64_t kLowWater = 1 << 20;
constexpr auto kStall = 60s;

struct Lane {
  std::shared_ptr<rtc::DataChannel> dc;
  Signal opened;
  Signal closed;  // a backlog then never drains
  WakeFlag low;
};

// Waits until the channel's backlog is at most the high-water mark. A
// backlog that does not drain for kStall (a peer gone without a word) ends
// the benchmark.
void waitDrain(Lane& ln) {
  const auto giveUp = Clock::now() + kStall;
  while (ln.dc->bufferedAmount() > kHighWater) {
    if (ln.closed.raised()) fail("channel closed during the transfer");
    if (Clock::now() > giveUp) fail("the channel's backlog did not drain for 60 s");
    waitAny({&ln.low, &ln.closed}, Clock::now() + 100ms);
  }
}

// A command, then the chunk in 16 KiB messages, as the node's uploaders
// send. beforeLast runs just before the last message is queued, so nothing
// the node answers can come before it.
void sendChunk(Lane& ln, const std::string& command, const std::string& data,
               const std::function<void()>& beforeLast = nullptr) {
  if (Error e = ln.dc->sendText(command)) fail(e.text());
  for (std::size_t off = 0; off < data.size(); off += kPiece) {
    waitDrain(ln);
    if (off + kPiece >= data.size() && beforeLast) beforeLast();
    if (Error e = ln.dc->sendBytes(data.data() + off, std::min(kPiece, data.size() - off))) fail(e.text());
  }
}

std::vector<std::unique_ptr<Lane>> makeLanes(rtc::PeerConnection& pc) {
  std::vector<std::unique_ptr<Lane>> lanes;
  for (int i = 0; i < kChannels; ++i) {
    auto l = std::make_unique<Lane>();
    auto dc = pc.createDataChannel("zb-upload-v1");
    if (!dc.ok()) fail(dc.error().text());
    l->dc = *dc;
    l->dc->setBufferedAmountLowThreshold(kLowWater);
    l->dc->onOpen([p = l.get()] { p->opened.raise(); });
    l->dc->onClose([p = l.get()] { p->closed.raise(); });
    l->dc->onBufferedAmountLow([p = l.get()] { p->low.set(); });
    lanes.push_back(std::move(l));
  }
  return lanes;
}

rtc::SessionDescription gathered(rtc::PeerConnection& pc, const rtc::SessionDescription& d) {
  auto done = pc.gatheringComplete();
  if (Error e = pc.setLocalDescription(d)) fail(e.text());
  done->wait(Clock::now() + 3s);
  return pc.localDescription();
}

std::string chunkId(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012d", 0xbe0c0000 + i, i);
  return buf;
}

struct UploadFigures {
  double mbps;
  double medianMs, p99Ms;
  double inMedianMs, inP99Ms;        // last byte to "stored"
  double replyMedianMs, replyP99Ms;  // "stored" to "OK"
  double nodeCpuPerGiB;
  long nodeRssKiB;
};

// When the node's "stored" events were read, by chunk id. Shared with the
// thread that reads the events, which may outlive the run by a line or two.
struct StoredTimes {
  std::mutex mu;
  std::map<std::string, Clock::time_point> at;
};

UploadFigures benchNode(const std::string& data, bool windows) {
  auto storage = std::filesystem::temp_directory_path() / ("zbbench-" + std::to_string(getpid()));
  std::filesystem::create_directories(storage);
  UploadFigures fig{};
  {
    auto stored = std::make_shared<StoredTimes>();
    NodeProcess node(storage.string(), windows, [stored](const Json& event, Clock::time_point at) {
      if (event.value("event", "") != "stored") return;
      std::lock_guard<std::mutex> g(stored->mu);
      stored->at[event.value("chunk_id", "")] = at;
    });
    rtc::Api api;
    auto pc = rtc::PeerConnection::create(api, {});
    if (!pc.ok()) fail(pc.error().text());
    auto lanes = makeLanes(**pc);
    Semaphore slots(kInFlight);
    std::mutex mu;
    std::map<std::string, Clock::time_point> lastByte, okAt;
    Signal allDone;
    for (auto& l : lanes) {
      l->dc->onMessage([&](bool, std::string_view text) {
        std::lock_guard<std::mutex> g(mu);
        if (text.rfind("OK ", 0) != 0) fail("refused: " + std::string(text));
        okAt[std::string(text.substr(3))] = Clock::now();
        slots.release();
        if (okAt.size() == kChunks) allDone.raise();
      });
    }
    auto offer = (*pc)->createOffer();
    if (!offer.ok()) fail(offer.error().text());
    auto local = gathered(**pc, *offer);
    std::vector<std::uint8_t> key(32, 0x5a);
    Json answer = post(node.addr(), "/sessions",
                       {{"session_id", "bench"}, {"offer", {{"type", local.type}, {"sdp", local.sdp}}},
                        {"permit_key", hexEncode(key)}})["answer"];
    if (Error e = (*pc)->setRemoteDescription({answer["type"], answer["sdp"]})) fail(e.text());
    for (auto& l : lanes) {
      if (!l->opened.wait(Clock::now() + 20s)) fail("channel did not open");
    }
    Digest d = sha256(data);
    const std::string sha = hexEncode(d.data(), d.size());
    auto start = Clock::now();
    double cpuBefore = node.cpuSeconds();
    std::atomic<int> next{0};
    std::vector<std::thread> senders;
    for (auto& l : lanes) {
      senders.emplace_back([&, ln = l.get()] {
        for (int i; (i = next++) < kChunks;) {
          std::string id = chunkId(i);
          Digest tag = hmacSha256(key.data(), key.size(), id + "|" + std::to_string(kChunkBytes) + "|" + sha);
          slots.acquire();
          sendChunk(*ln, "PUT " + id + " " + std::to_string(kChunkBytes) + " " + sha + " " +
                             hexEncode(tag.data(), tag.size()), data, [&] {
                               std::lock_guard<std::mutex> g(mu);
                               lastByte[id] = Clock::now();
                             });
        }
      });
    }
    for (auto& t : senders) t.join();
    if (!allDone.wait(Clock::now() + 120s)) fail("not every chunk was acknowledged");
    auto elapsed = Clock::now() - start;
    double cpu = node.cpuSeconds() - cpuBefore;
    std::vector<double> total, in, reply;
    {
      std::lock_guard<std::mutex> g(mu);
      std::lock_guard<std::mutex> g2(stored->mu);
      for (const auto& [id, ok] : okAt) {
        total.push_back(ms(ok - lastByte[id]));
        // The event is read on another thread, and may be read after the
        // reply came: the reply's way then counts as nothing.
        auto s = stored->at.find(id);
        Clock::time_point at = s == stored->at.end() ? ok : std::min(s->second, ok);
        in.push_back(ms(at - lastByte[id]));
        reply.push_back(ms(ok - at));
      }
    }
    fig.mbps = mbps(data.size() * kChunks, elapsed);
    fig.medianMs = percentile(total, 0.5);
    fig.p99Ms = percentile(total, 0.99);
    fig.inMedianMs = percentile(in, 0.5);
    fig.inP99Ms = percentile(in, 0.99);
    fig.replyMedianMs = percentile(reply, 0.5);
    fig.replyP99Ms = percentile(reply, 0.99);
    fig.nodeCpuPerGiB = cpu / (static_cast<double>(data.size()) * kChunks / (1 << 30));
    fig.nodeRssKiB = node.peakRssKiB();
    (*pc)->close();
  }
  std::filesystem::remove_all(storage);
  return fig;
}

// The same bytes over the same four channels between two connections in
// this process, the receiver only counting.
double benchStack(const std::string& data) {
  rtc::Api api;
  auto a = rtc::PeerConnection::create(api, {});
  auto b = rtc::PeerConnection::create(api, {});
  if (!a.ok() || !b.ok()) fail("create");
  std::atomic<std::uint64_t> received{0};
  Signal allIn;
  const std::uint64_t total = static_cast<std::uint64_t>(data.size()) * kChunks;
  (*b)->onDataChannel([&](std::shared_ptr<rtc::DataChannel> dc) {
    dc->onMessage([&](bool isText, std::string_view bytes) {
      if (!isText && (received += bytes.size()) == total) allIn.raise();
    });
  });
  auto lanes = makeLanes(**a);
  auto offer = (*a)->createOffer();
  if (!offer.ok()) fail(offer.error().text());
  if (Error e = (*b)->setRemoteDescription(gathered(**a, *offer))) fail(e.text());
  auto answer = (*b)->createAnswer();
  if (!answer.ok()) fail(answer.error().text());
  if (Error e = (*a)->setRemoteDescription(gathered(**b, *answer))) fail(e.text());
  for (auto& l : lanes) {
    if (!l->opened.wait(Clock::now() + 20s)) fail("channel did not open");
  }
  auto start = Clock::now();
  std::atomic<int> next{0};
  std::vector<std::thread> senders;
  for (auto& l : lanes) {
    senders.emplace_back([&, ln = l.get()] {
      for (int i; (i = next++) < kChunks;) {
        sendChunk(*ln, "PUT", data);
      }
    });
  }
  for (auto& t : senders) t.join();
  if (!allIn.wait(Clock::now() + 120s)) fail("stack transfer did not complete");
  double figure = mbps(total, Clock::now() - start);
  (*a)->close();
  (*b)->close();
  return figure;
}

}  // namespace
}  // namespace zb

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  std::string data(zb::kChunkBytes, '\0');
  if (zb::Error e = zb::randomBytes(data.data(), data.size())) zb::bench::fail(e.text());
  zb::UploadFigures node = zb::benchNode(data, false);
  double stack = zb::benchStack(data);
  std::printf("upload_end_to_end: %.1f MB/s\n", node.mbps);
  std::printf("upload_last_byte_to_ok_median: %.1f ms\n", node.medianMs);
  std::printf("upload_last_byte_to_ok_p99: %.1f ms\n", node.p99Ms);
  std::printf("upload_last_byte_to_ok_p99_over_median: %.2f x\n", node.p99Ms / node.medianMs);
  std::printf("upload_last_byte_to_stored_median: %.1f ms\n", node.inMedianMs);
  std::printf("upload_last_byte_to_stored_p99: %.1f ms\n", node.inP99Ms);
  std::printf("upload_stored_to_ok_median: %.1f ms\n", node.replyMedianMs);
  std::printf("upload_stored_to_ok_p99: %.1f ms\n", node.replyP99Ms);
  std::printf("upload_node_cpu: %.2f s/GiB\n", node.nodeCpuPerGiB);
  std::printf("upload_node_peak_rss: %.1f MiB\n", node.nodeRssKiB / 1024.0);
  std::printf("stack_same_pattern: %.1f MB/s\n", stack);
  std::printf("upload_share_of_stack: %.0f %%\n", 100.0 * node.mbps / stack);
  if (const char* exe = std::getenv("ZB_WINDOWS_NODE"); exe != nullptr && *exe != '\0') {
    std::printf("upload_end_to_end_windows_node_under_wine: %.1f MB/s\n", zb::benchNode(data, true).mbps);
  }
  return 0;
}
