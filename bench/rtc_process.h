// Pieces shared by the benchmarks that run two WebRTC stacks in separate
// processes: the program starts a copy of itself as the peer, and the two
// exchange offer, answer and figures as lines over the child's standard
// input and output.
//
// Threads: a Line object is used by one thread at a time.
#ifndef ZB_BENCH_RTC_PROCESS_H_
#define ZB_BENCH_RTC_PROCESS_H_

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/hex.h"
#include "base/sync.h"
#include "rtc/peer_connection.h"

namespace zb::bench {

using Clock = std::chrono::steady_clock;

// Every wait is capped so that a broken stack ends the run instead of
// hanging it.
constexpr auto kPatience = std::chrono::seconds(120);

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// One end of the pipe pair between the two processes.
class Line {
 public:
  Line(int in, int out) : in_(fdopen(in, "r")), out_(fdopen(out, "w")) {}
  ~Line() {
    std::fclose(in_);
    std::fclose(out_);
  }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  void put(const std::string& text) {
    std::fprintf(out_, "%s\n", text.c_str());
    std::fflush(out_);
  }
  std::string get() {
    std::string s;
    for (int c; (c = std::fgetc(in_)) != EOF && c != '\n';) s.push_back(static_cast<char>(c));
    if (std::ferror(in_) || (s.empty() && std::feof(in_))) fail("the other process went away");
    return s;
  }

 private:
  FILE* in_;
  FILE* out_;
};

// Starts this program again with role as its only argument; the child's
// standard input and output are the other end of the returned line.
inline std::unique_ptr<Line> startPeer(const char* role, pid_t* pid) {
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) fail("pipe failed");
  *pid = fork();
  if (*pid < 0) fail("fork failed");
  if (*pid == 0) {
    dup2(down[0], 0);
    dup2(up[1], 1);
    for (int fd : {down[0], down[1], up[0], up[1]}) close(fd);
    execl("/proc/self/exe", "peer", role, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(down[0]);
  close(up[1]);
  return std::make_unique<Line>(up[0], down[1]);
}

inline Line& parentLine() {
  static Line line(0, 1);
  return line;
}

// CPU time (user + system) and peak resident memory of this process.
struct Usage {
  double cpuSeconds = 0;
  double peakRssMiB = 0;
};

inline Usage usage() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return Usage{secs(ru.ru_utime) + secs(ru.ru_stime), ru.ru_maxrss / 1024.0};
}

inline std::string describe(const Usage& u) { return std::to_string(u.cpuSeconds) + " " + std::to_string(u.peakRssMiB); }

inline Usage parseUsage(const std::string& s) {
  Usage u;
  if (std::sscanf(s.c_str(), "%lf %lf", &u.cpuSeconds, &u.peakRssMiB) != 2) fail("bad usage line: " + s);
  return u;
}

inline std::shared_ptr<rtc::PeerConnection> newConnection(rtc::Api& api) {
  auto pc = rtc::PeerConnection::create(api, {});
  if (!pc.ok()) fail(pc.error().text());
  return pc.value();
}

inline std::string gathered(rtc::PeerConnection& pc, const Result<rtc::SessionDescription>& d) {
  if (!d.ok()) fail(d.error().text());
  auto done = pc.gatheringComplete();
  if (Error e = pc.setLocalDescription(d.value())) fail(e.text());
  done->wait(Clock::now() + std::chrono::seconds(3));
  std::string sdp = pc.localDescription().sdp;
  return hexEncode(sdp.data(), sdp.size());
}

inline std::string unhex(const std::string& line) {
  auto bytes = hexDecode(line);
  if (!bytes) fail("bad description line");
  return std::string(bytes->begin(), bytes->end());
}

// The offering side: its channels must exist already.
inline void offer(rtc::PeerConnection& pc, Line& line) {
  line.put(gathered(pc, pc.createOffer()));
  if (Error e = pc.setRemoteDescription({"answer", unhex(line.get())})) fail(e.text());
}

inline void answer(rtc::PeerConnection& pc, Line& line) {
  if (Error e = pc.setRemoteDescription({"offer", unhex(line.get())})) fail(e.text());
  line.put(gathered(pc, pc.createAnswer()));
}

// The node's flow control for chunk data: 16384-byte messages, stall above
// 4 MiB buffered, resume when the low-threshold callback reports 1 MiB.
constexpr std::size_t kMessage = 16384;
constexpr std::uint64_t kHighWater = 4u << 20;
constexpr std::uint64_t kLowThreshold = 1u << 20;

// The sending side: a connection with one channel, offered to the peer.
class FlowSender {
 public:
  // Offers over line and waits for the channel to open.
  FlowSender(rtc::Api& api, Line& line) : pc_(newConnection(api)) {
    auto ch = pc_->createDataChannel("bench");
    if (!ch.ok()) fail(ch.error().text());
    ch_ = ch.value();
    auto opened = std::make_shared<Signal>();
    ch_->onOpen([opened] { opened->raise(); });
    ch_->setBufferedAmountLowThreshold(kLowThreshold);
    ch_->onBufferedAmountLow([low = low_] { low->set(); });
    offer(*pc_, line);
    if (!opened->wait(Clock::now() + kPatience)) fail("channel did not open");
  }
  ~FlowSender() { pc_->close(); }
  FlowSender(const FlowSender&) = delete;
  FlowSender& operator=(const FlowSender&) = delete;

  // Sends count messages of kMessage bytes, each starting with its index.
  void send(std::uint64_t count) {
    std::string message(kMessage, '\x5a');
    for (std::uint64_t i = 0; i < count; ++i) {
      while (ch_->bufferedAmount() > kHighWater) {
        // The node re-tests at least once a second as well.
        waitAny({low_.get()}, Clock::now() + std::chrono::seconds(1));
      }
      std::memcpy(message.data(), &i, sizeof i);
      if (Error e = ch_->sendBytes(message.data(), message.size())) fail(e.text());
    }
  }

 private:
  const std::shared_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<rtc::DataChannel> ch_;
  const std::shared_ptr<WakeFlag> low_ = std::make_shared<WakeFlag>();
};

}  // namespace zb::bench

#endif  // ZB_BENCH_RTC_PROCESS_H_
