// Memory of a receiver whose message callback is slow. Two processes on the
// test network: the sender pushes 256 MiB in 16384-byte messages with the
// node's flow control; for the first 10 s the receiver's callback sleeps
// 50 ms per message, after which it takes messages as they come.
//
// While the callback is slow the receiving stack stops reading once 4 MiB
// wait for delivery, SCTP's receive window (1 MiB) closes, and the sender
// stalls: the receiver's memory must not grow with what the sender offers.
// Prints the receiver's RSS before the transfer and its peak during and
// after the slow phase, and the sender's peak.
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "rtc_process.h"

namespace zb::bench {
namespace {

constexpr std::uint64_t kTotal = 256ull << 20;
constexpr std::uint64_t kMessages = kTotal / kMessage;
constexpr auto kSlowPhase = std::chrono::seconds(10);
constexpr auto kSlowDelivery = std::chrono::milliseconds(50);

// A field of /proc/self/status in MiB (VmRSS: now, VmHWM: peak).
double statusMiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field) + 1) / 1024.0;
  }
  fail(std::string("no ") + field + " in /proc/self/status");
}

int runSender() {
  Line& line = parentLine();
  rtc::Api api;
  FlowSender sender(api, line);
  sender.send(kMessages);
  if (line.get() != "done") fail("receiver did not finish");
  line.put(describe(usage()));
  return 0;
}

struct Receipt {
  std::atomic<std::uint64_t> count{0};
  Signal done;
  Clock::time_point slowUntil;  // set before the first message
};

int runReceiver() {
  rtc::Api api;
  auto pc = newConnection(api);
  auto receipt = std::make_shared<Receipt>();
  pc->onDataChannel([receipt](std::shared_ptr<rtc::DataChannel> ch) {
    ch->onMessage([receipt](bool, std::string_view) {
      if (Clock::now() < receipt->slowUntil) std::this_thread::sleep_for(kSlowDelivery);
      if (receipt->count.fetch_add(1) + 1 == kMessages) receipt->done.raise();
    });
  });
  pid_t child = 0;
  std::unique_ptr<Line> line = startPeer("--send", &child);
  double before = statusMiB("VmRSS:");
  Clock::time_point start = Clock::now();
  receipt->slowUntil = start + kSlowPhase;
  answer(*pc, *line);
  std::this_thread::sleep_until(receipt->slowUntil);
  double slowPeak = statusMiB("VmHWM:");
  std::uint64_t slowCount = receipt->count.load();
  if (!receipt->done.wait(Clock::now() + kPatience)) fail("transfer did not finish");
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double peak = statusMiB("VmHWM:");
  line->put("done");
  Usage sender = parseUsage(line->get());
  waitpid(child, nullptr, 0);

  std::printf("rtc_backpressure_delivered_while_slow: %.1f MiB\n", slowCount * kMessage / 1048576.0);
  std::printf("rtc_backpressure_receiver_rss_before: %.1f MiB\n", before);
  std::printf("rtc_backpressure_receiver_peak_rss_slow_phase: %.1f MiB\n", slowPeak);
  std::printf("rtc_backpressure_receiver_peak_rss: %.1f MiB\n", peak);
  std::printf("rtc_backpressure_sender_peak_rss: %.1f MiB\n", sender.peakRssMiB);
  std::printf("rtc_backpressure_total_time: %.1f s\n", seconds);
  pc->close();
  return 0;
}

}  // namespace
}  // namespace zb::bench

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--send") == 0) return zb::bench::runSender();
  return zb::bench::runReceiver();
}
