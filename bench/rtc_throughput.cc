// One-way throughput of the WebRTC stack between two processes on the test
// network: 512 MiB in 16384-byte binary messages on one data channel, sent
// the way the node sends a chunk (stall while more than 4 MiB is buffered,
// resume when the low-threshold callback reports 1 MiB or less).
//
// Prints MB/s, CPU seconds per GiB moved on each side (user + system, over
// the transfer) and the peak RSS of each process. Then the same bytes go
// between the same two addresses once more, by the floor of udp_floor.h
// (sealed records over UDP, no SCTP), and each side's CPU per GiB is also
// printed as a multiple of the floor's.
#include <atomic>
#include <cstring>
#include <sstream>

#include "rtc_process.h"
#include "udp_floor.h"

namespace zb::bench {
namespace {

constexpr std::uint64_t kTotal = 512ull << 20;
constexpr std::uint64_t kMessages = kTotal / kMessage;
constexpr double kGiB = 1024.0 * 1024 * 1024;

// The sending process: opens the channel, pushes the bytes, reports its
// CPU and memory when the receiver has them all.
int runSender() {
  Line& line = parentLine();
  rtc::Api api;
  FlowSender sender(api, line);
  Usage before = usage();
  sender.send(kMessages);
  if (line.get() != "done") fail("receiver did not finish");
  Usage after = usage();
  line.put(describe(Usage{after.cpuSeconds - before.cpuSeconds, after.peakRssMiB}));
  // The floor: "floor <receiver ip> <port> <our ip> <keys>".
  std::istringstream order(line.get());
  std::string word, ip, localIp, keys;
  int port = 0;
  if (!(order >> word >> ip >> port >> localIp >> keys) || word != "floor") fail("bad floor order");
  floor::Figures f = floor::sendAll(floor::Keys::fromHex(keys), localIp, ip, port, kTotal);
  line.put(std::to_string(f.cpuSeconds) + " " + std::to_string(f.bytes));
  return 0;
}

struct Receipt {
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> damaged{false};
  Signal done;
  Clock::time_point first;  // set by the first message, read after done
  Usage atFirst;
};

int runReceiver() {
  rtc::Api api;
  auto pc = newConnection(api);
  auto receipt = std::make_shared<Receipt>();
  pc->onDataChannel([receipt](std::shared_ptr<rtc::DataChannel> ch) {
    // Messages arrive one at a time on the connection's executor.
    ch->onMessage([receipt](bool text, std::string_view m) {
      std::uint64_t i = receipt->next.load(std::memory_order_relaxed);
      if (i == 0) {
        receipt->first = Clock::now();
        receipt->atFirst = usage();
      }
      std::uint64_t index = 0;
      if (text || m.size() != kMessage || (std::memcpy(&index, m.data(), sizeof index), index != i)) {
        receipt->damaged = true;
      }
      receipt->next.store(i + 1, std::memory_order_relaxed);
      if (i + 1 == kMessages) receipt->done.raise();
    });
  });
  pid_t child = 0;
  std::unique_ptr<Line> line = startPeer("--send", &child);
  answer(*pc, *line);
  if (!receipt->done.wait(Clock::now() + kPatience)) fail("transfer did not finish");
  Clock::time_point end = Clock::now();
  Usage mine = usage();
  line->put("done");
  Usage sender = parseUsage(line->get());
  if (receipt->damaged) fail("messages arrived damaged or out of order");
  auto pair = pc->selectedCandidatePair();
  if (!pair.ok()) fail(pair.error().text());
  pc->close();

  floor::Receiver floorIn(pair->localAddress);
  floor::Keys keys = floor::Keys::random();
  line->put("floor " + pair->localAddress + " " + std::to_string(floorIn.port()) + " " + pair->remoteAddress +
            " " + keys.hex());
  floor::Figures floorRx = floorIn.receiveAll(keys, kTotal);
  floor::Figures floorTx;
  if (std::sscanf(line->get().c_str(), "%lf %lu", &floorTx.cpuSeconds, &floorTx.bytes) != 2) {
    fail("bad floor figures");
  }
  waitpid(child, nullptr, 0);
  // A lossy floor would understate the receiver's share; on this path
  // nothing should be lost at all.
  if (floorRx.lost * 100 > kTotal / floor::kPlain) fail("the floor lost more than 1% of its records");

  double seconds = std::chrono::duration<double>(end - receipt->first).count();
  double gib = kTotal / kGiB;
  double senderCpu = sender.cpuSeconds / gib;
  double receiverCpu = (mine.cpuSeconds - receipt->atFirst.cpuSeconds) / gib;
  double floorSender = floorTx.cpuSeconds / (floorTx.bytes / kGiB);
  double floorReceiver = floorRx.cpuSeconds / (floorRx.bytes / kGiB);
  std::printf("rtc_throughput_512mib: %.1f MB/s\n", kTotal / 1e6 / seconds);
  std::printf("rtc_sender_cpu: %.2f s/GiB\n", senderCpu);
  std::printf("rtc_receiver_cpu: %.2f s/GiB\n", receiverCpu);
  std::printf("rtc_receiver_over_sender_cpu: %.2f x\n", receiverCpu / senderCpu);
  std::printf("rtc_floor_sender_cpu: %.2f s/GiB\n", floorSender);
  std::printf("rtc_floor_receiver_cpu: %.2f s/GiB\n", floorReceiver);
  std::printf("rtc_sender_over_floor: %.1f x\n", senderCpu / floorSender);
  std::printf("rtc_receiver_over_floor: %.1f x\n", receiverCpu / floorReceiver);
  std::printf("rtc_sender_peak_rss: %.1f MiB\n", sender.peakRssMiB);
  std::printf("rtc_receiver_peak_rss: %.1f MiB\n", mine.peakRssMiB);
  return 0;
}

}  // namespace
}  // namespace zb::bench

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--send") == 0) return zb::bench::runSender();
  return zb::bench::runReceiver();
}
