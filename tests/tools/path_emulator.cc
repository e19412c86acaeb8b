// A network path for the test namespace, in user space: the kernel here has
// no netem, but it has NFQUEUE. Every packet the firewall hands to the queue
// (scripts/netns-run --path adds the rules: UDP on INPUT, IPv4 and IPv6) is
// held until it is due and then accepted, or dropped:
//
//   loss   each packet is dropped at random with this probability, first;
//   rate   each direction of each flow (addresses and ports) has a bottleneck
//          that sends one packet after another at this rate, behind a FIFO
//          queue of at most `queue` of sending time; a packet that finds the
//          queue full is dropped (tail drop);
//   delay  then every packet takes this long more.
//
// Packets are held on INPUT, after they have left the sending socket: held
// on OUTPUT they would stay charged to the sender's buffer, which no real
// path does.
//
// Usage: path_emulator [--queue-num N] [--seed N] delay=25ms loss=0.5% rate=40mbit queue=100ms
// Prints "path_emulator: ready" once it holds the queue, and its counts on
// SIGTERM or SIGINT. Single-threaded.
#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <time.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;

struct Path {
  Nanos delay{0};
  double loss = 0;         // 0..1
  double rateBitsPerSec = 0;  // 0: no bottleneck
  Nanos queueLimit = std::chrono::milliseconds(100);
};

// "25ms", "1.5s", "800us", "0" -> nanoseconds.
std::optional<Nanos> parseDuration(const std::string& s) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || v < 0) return std::nullopt;
  std::string unit(end);
  double scale = 0;
  if (unit == "s") scale = 1e9;
  else if (unit == "ms") scale = 1e6;
  else if (unit == "us") scale = 1e3;
  else if (unit.empty() && v == 0) scale = 1;
  else return std::nullopt;
  return Nanos(static_cast<std::int64_t>(v * scale));
}

// "40mbit", "1gbit", "500kbit", "100000bit" -> bits per second.
std::optional<double> parseRate(const std::string& s) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || v <= 0) return std::nullopt;
  std::string unit(end);
  if (unit == "bit") return v;
  if (unit == "kbit") return v * 1e3;
  if (unit == "mbit") return v * 1e6;
  if (unit == "gbit") return v * 1e9;
  return std::nullopt;
}

// "0.5%" -> 0.005.
std::optional<double> parseShare(const std::string& s) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || std::string(end) != "%" || v < 0 || v > 100) return std::nullopt;
  return v / 100;
}

bool parseSetting(const std::string& arg, Path& path) {
  auto eq = arg.find('=');
  if (eq == std::string::npos) return false;
  std::string key = arg.substr(0, eq), value = arg.substr(eq + 1);
  if (key == "delay") {
    auto d = parseDuration(value);
    if (d) path.delay = *d;
    return d.has_value();
  }
  if (key == "queue") {
    auto d = parseDuration(value);
    if (d) path.queueLimit = *d;
    return d.has_value() && d->count() > 0;
  }
  if (key == "loss") {
    auto l = parseShare(value);
    if (l) path.loss = *l;
    return l.has_value();
  }
  if (key == "rate") {
    auto r = parseRate(value);
    if (r) path.rateBitsPerSec = *r;
    return r.has_value();
  }
  return false;
}

// The packet's length on the wire, from its IP header: the queue copies
// only the headers to us.
int wireLength(const unsigned char* p, int copied) {
  if (copied >= 4 && (p[0] >> 4) == 4) return p[2] << 8 | p[3];
  if (copied >= 6 && (p[0] >> 4) == 6) return 40 + (p[4] << 8 | p[5]);
  return copied;
}

// Addresses and ports of one direction of one flow; IPv4 addresses are
// kept in the first four bytes.
using FlowKey = std::tuple<std::array<std::uint8_t, 16>, std::array<std::uint8_t, 16>, std::uint16_t, std::uint16_t>;

std::optional<FlowKey> flowOf(const unsigned char* p, int len) {
  FlowKey k{};
  int l4 = 0;
  if (len >= 20 && (p[0] >> 4) == 4) {
    std::memcpy(std::get<0>(k).data(), p + 12, 4);
    std::memcpy(std::get<1>(k).data(), p + 16, 4);
    l4 = (p[0] & 0x0f) * 4;
  } else if (len >= 40 && (p[0] >> 4) == 6) {
    std::memcpy(std::get<0>(k).data(), p + 8, 16);
    std::memcpy(std::get<1>(k).data(), p + 24, 16);
    l4 = 40;  // the rules queue UDP only; extension headers are not expected
  } else {
    return std::nullopt;
  }
  if (len >= l4 + 4) {
    std::get<2>(k) = static_cast<std::uint16_t>(p[l4] << 8 | p[l4 + 1]);
    std::get<3>(k) = static_cast<std::uint16_t>(p[l4 + 2] << 8 | p[l4 + 3]);
  }
  return k;
}

struct Held {
  Clock::time_point due;
  std::uint64_t order;  // arrival, to keep equal due times in order
  std::uint32_t id;
  bool operator>(const Held& o) const { return std::tie(due, order) > std::tie(o.due, o.order); }
};

struct Emulator {
  Path path;
  std::mt19937_64 random;
  std::bernoulli_distribution lost{0};
  std::map<FlowKey, Clock::time_point> bottleneckFree;  // when each flow's bottleneck is next idle
  std::priority_queue<Held, std::vector<Held>, std::greater<Held>> held;
  std::uint64_t arrivals = 0;
  std::uint64_t droppedAtRandom = 0;
  std::uint64_t droppedQueueFull = 0;
  struct nfq_q_handle* queue = nullptr;

  void verdict(std::uint32_t id, std::uint32_t v) { nfq_set_verdict(queue, id, v, 0, nullptr); }

  void arrive(std::uint32_t id, const unsigned char* packet, int len) {
    Clock::time_point now = Clock::now();
    ++arrivals;
    if (path.loss > 0 && lost(random)) {
      ++droppedAtRandom;
      verdict(id, NF_DROP);
      return;
    }
    Clock::time_point sent = now;
    if (path.rateBitsPerSec > 0) {
      Clock::time_point& free = bottleneckFree[flowOf(packet, len).value_or(FlowKey{})];
      Clock::time_point start = std::max(now, free);
      if (start - now > path.queueLimit) {
        ++droppedQueueFull;
        verdict(id, NF_DROP);
        return;
      }
      free = start + Nanos(static_cast<std::int64_t>(wireLength(packet, len) * 8 * 1e9 / path.rateBitsPerSec));
      sent = free;
    }
    held.push(Held{sent + path.delay, arrivals, id});
  }

  void releaseDue() {
    Clock::time_point now = Clock::now();
    while (!held.empty() && held.top().due <= now) {
      verdict(held.top().id, NF_ACCEPT);
      held.pop();
    }
  }

  // How long to wait for packets before the next one is due.
  struct timespec pollTimeout() const {
    Nanos wait = held.empty() ? Nanos(std::chrono::milliseconds(100)) : held.top().due - Clock::now();
    std::int64_t ns = std::max<std::int64_t>(0, wait.count());
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  }
};

Emulator* g_emulator = nullptr;
volatile std::sig_atomic_t g_stop = 0;

int onPacket(struct nfq_q_handle*, struct nfgenmsg*, struct nfq_data* nfa, void*) {
  struct nfqnl_msg_packet_hdr* h = nfq_get_msg_packet_hdr(nfa);
  if (h == nullptr) return 0;
  unsigned char* payload = nullptr;
  int len = nfq_get_payload(nfa, &payload);
  g_emulator->arrive(ntohl(h->packet_id), payload, len < 0 ? 0 : len);
  return 0;
}

int usage(const char* why) {
  std::fprintf(stderr,
               "path_emulator: %s\n"
               "usage: path_emulator [--queue-num N] [--seed N] [delay=D] [loss=P%%] [rate=Rmbit] [queue=D]\n"
               "  D: a duration with s, ms or us; R: with bit, kbit, mbit or gbit\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Emulator em;
  std::uint16_t queueNum = 0;
  std::uint64_t seed = std::random_device{}();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--queue-num" || a == "--seed") && i + 1 < argc) {
      char* end = nullptr;
      unsigned long long v = std::strtoull(argv[++i], &end, 10);
      if (*end != '\0' || (a == "--queue-num" && v > 65535)) return usage(("bad value for " + a).c_str());
      if (a == "--queue-num") queueNum = static_cast<std::uint16_t>(v);
      else seed = v;
    } else if (!parseSetting(a, em.path)) {
      return usage(("cannot read '" + a + "'").c_str());
    }
  }
  em.random.seed(seed);
  em.lost = std::bernoulli_distribution(em.path.loss);
  g_emulator = &em;

  // Ends with whoever started it (netns-run's shell), so no packet stays
  // queued for good in a namespace nobody watches.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::signal(SIGINT, [](int) { g_stop = 1; });

  struct nfq_handle* h = nfq_open();
  if (h == nullptr) return std::perror("path_emulator: nfq_open"), 1;
  for (int family : {AF_INET, AF_INET6}) {
    nfq_unbind_pf(h, family);
    if (nfq_bind_pf(h, family) < 0) return std::perror("path_emulator: nfq_bind_pf"), 1;
  }
  em.queue = nfq_create_queue(h, queueNum, &onPacket, nullptr);
  if (em.queue == nullptr) return std::perror("path_emulator: nfq_create_queue"), 1;
  // Headers are enough: the flow and the length come from them.
  if (nfq_set_mode(em.queue, NFQNL_COPY_PACKET, 64) < 0) return std::perror("path_emulator: nfq_set_mode"), 1;
  // The kernel's default of 1024 queued packets is less than one window of
  // a fast flow held for 100 ms; packets past it would vanish unseen.
  if (nfq_set_queue_maxlen(em.queue, 1 << 20) < 0) return std::perror("path_emulator: nfq_set_queue_maxlen"), 1;
  int fd = nfq_fd(h);
  int rcvbuf = 64 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  }
  std::printf("path_emulator: ready\n");
  std::fflush(stdout);

  std::vector<char> buf(1 << 16);
  while (!g_stop) {
    struct pollfd p {fd, POLLIN, 0};
    struct timespec timeout = em.pollTimeout();
    int n = ppoll(&p, 1, &timeout, nullptr);
    if (n > 0 && (p.revents & POLLIN) != 0) {
      // Everything waiting now, so that no due packet waits behind a burst.
      for (;;) {
        ssize_t r = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (r < 0) {
          if (errno == ENOBUFS) {
            std::fprintf(stderr, "path_emulator: the kernel dropped packets (netlink buffer full)\n");
            continue;
          }
          break;
        }
        nfq_handle_packet(h, buf.data(), static_cast<int>(r));
      }
    }
    em.releaseDue();
  }
  // Whatever is still held goes on its way rather than being lost with us.
  while (!em.held.empty()) {
    em.verdict(em.held.top().id, NF_ACCEPT);
    em.held.pop();
  }
  std::fprintf(stderr, "path_emulator: %llu packets, %llu dropped at random, %llu dropped at the full queue\n",
               static_cast<unsigned long long>(em.arrivals), static_cast<unsigned long long>(em.droppedAtRandom),
               static_cast<unsigned long long>(em.droppedQueueFull));
  nfq_destroy_queue(em.queue);
  nfq_close(h);
  return 0;
}
