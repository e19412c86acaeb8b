// The floor under the stack's throughput figures: the least work that moves
// the same bytes over the same path with the same protection, and nothing
// else. Each side's CPU per GiB is read against it.
//
// The sender seals 1200-byte records with AES-128-GCM in the layout of a
// DTLS 1.2 record (13-byte header, 8-byte explicit nonce, 16-byte tag, the
// header's fields as additional data) and sends them in the stack's own
// batches (UdpBatch: sendmmsg with UDP GSO runs). The receiver reads with
// UDP GRO, as the stack's socket does, and opens every record. There is no
// SCTP: no acknowledgement per packet, no retransmission, no reassembly into
// messages, no handing over to another thread. A window of 1 MiB keeps the
// sender from overrunning the receiver: the receiver reports the highest
// record it has seen after every 32, fewer reports than the stack's one SACK
// per two packets, since the floor is the least work; a report that does
// not come within 50 ms counts the records out as lost, which only a
// dropped datagram could cause.
//
// Threads: each object is used by the one thread that made it; its CPU time
// is that thread's alone.
#ifndef ZB_BENCH_UDP_FLOOR_H_
#define ZB_BENCH_UDP_FLOOR_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/hex.h"
#include "platform/udp_batch.h"

namespace zb::bench::floor {

constexpr std::size_t kPlain = 1200;
constexpr std::size_t kHeader = 13;
constexpr std::size_t kNonce = 8;
constexpr std::size_t kTag = 16;
constexpr std::size_t kMaxRecord = kHeader + kNonce + kPlain + kTag;
constexpr std::uint64_t kWindowRecords = (1u << 20) / kPlain;
constexpr std::uint64_t kReportEvery = 32;
constexpr int kSocketBuffer = 4 << 20;  // the stack's, see ice_transport.cc
constexpr int kLostAfterMs = 50;

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "floor: %s\n", what.c_str());
  std::exit(1);
}

// CPU seconds (user + system) of the calling thread.
inline double threadCpuSeconds() {
  struct rusage ru {};
  getrusage(RUSAGE_THREAD, &ru);
  auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// The key (16 bytes) and the implicit part of the nonce (4 bytes).
struct Keys {
  std::array<std::uint8_t, 16> key{};
  std::array<std::uint8_t, 4> salt{};

  static Keys random() {
    Keys k;
    if (Error e = randomBytes(k.key.data(), k.key.size())) die(e.text());
    if (Error e = randomBytes(k.salt.data(), k.salt.size())) die(e.text());
    return k;
  }
  std::string hex() const { return hexEncode(key.data(), key.size()) + hexEncode(salt.data(), salt.size()); }
  static Keys fromHex(const std::string& text) {
    auto bytes = hexDecode(text);
    Keys k;
    if (!bytes || bytes->size() != k.key.size() + k.salt.size()) die("bad keys");
    std::memcpy(k.key.data(), bytes->data(), k.key.size());
    std::memcpy(k.salt.data(), bytes->data() + k.key.size(), k.salt.size());
    return k;
  }
};

// AES-128-GCM over DTLS 1.2 records of epoch 1.
class RecordCipher {
 public:
  RecordCipher(const Keys& keys, bool seal) : salt_(keys.salt), seal_(seal) {
    if (ctx_ == nullptr || EVP_CipherInit_ex(ctx_, EVP_aes_128_gcm(), nullptr, keys.key.data(), nullptr, seal) != 1) {
      die("cannot set up AES-128-GCM");
    }
  }
  ~RecordCipher() { EVP_CIPHER_CTX_free(ctx_); }
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

  // Writes the record of plain (len ≤ kPlain) with sequence number seq to
  // out (kMaxRecord bytes) and returns its length.
  std::size_t seal(std::uint64_t seq, const std::uint8_t* plain, std::size_t len, std::uint8_t* out) {
    writeHeader(seq, kNonce + len + kTag, out);
    std::memcpy(out + kHeader, out + 3, kNonce);  // the explicit nonce: epoch and sequence number
    std::uint8_t* body = out + kHeader + kNonce;
    int n = 0;
    bool ok = start(out, len) && EVP_CipherUpdate(ctx_, body, &n, plain, static_cast<int>(len)) == 1 &&
              EVP_CipherFinal_ex(ctx_, body + len, &n) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kTag, body + len) == 1;
    if (!ok) die("seal failed");
    return kHeader + kNonce + len + kTag;
  }

  // Opens the record in (len bytes) into out (kPlain bytes); returns the
  // plain length and its sequence number, or -1 when it does not open.
  long open(const std::uint8_t* in, std::size_t len, std::uint8_t* out, std::uint64_t* seq) {
    if (len < kHeader + kNonce + kTag || len > kMaxRecord) return -1;
    std::size_t plainLen = len - kHeader - kNonce - kTag;
    std::array<std::uint8_t, kHeader> aad;
    std::memcpy(aad.data(), in, kHeader);
    *seq = 0;
    for (int i = 5; i < 11; ++i) *seq = *seq << 8 | in[i];
    const std::uint8_t* body = in + kHeader + kNonce;
    std::uint8_t tag[kTag];
    std::memcpy(tag, body + plainLen, kTag);
    int n = 0;
    bool ok = start(in, plainLen) && EVP_CipherUpdate(ctx_, out, &n, body, static_cast<int>(plainLen)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1 &&
              EVP_CipherFinal_ex(ctx_, out + plainLen, &n) == 1;
    return ok ? static_cast<long>(plainLen) : -1;
  }

 private:
  static void writeHeader(std::uint64_t seq, std::size_t length, std::uint8_t* out) {
    out[0] = 23;  // application data
    out[1] = 0xfe;
    out[2] = 0xfd;  // DTLS 1.2
    out[3] = 0;
    out[4] = 1;  // epoch
    for (int i = 10; i >= 5; --i, seq >>= 8) out[i] = static_cast<std::uint8_t>(seq);
    out[11] = static_cast<std::uint8_t>(length >> 8);
    out[12] = static_cast<std::uint8_t>(length);
  }

  // Sets the nonce from the record's header and feeds the additional data:
  // epoch and sequence number, type, version and the plain length.
  bool start(const std::uint8_t* header, std::size_t plainLen) {
    std::uint8_t iv[12];
    std::memcpy(iv, salt_.data(), salt_.size());
    std::memcpy(iv + 4, header + 3, kNonce);
    std::uint8_t aad[13];
    std::memcpy(aad, header + 3, 8);
    std::memcpy(aad + 8, header, 3);
    aad[11] = static_cast<std::uint8_t>(plainLen >> 8);
    aad[12] = static_cast<std::uint8_t>(plainLen);
    int n = 0;
    return EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv, seal_) == 1 &&
           EVP_CipherUpdate(ctx_, nullptr, &n, aad, sizeof aad) == 1;
  }

  EVP_CIPHER_CTX* const ctx_ = EVP_CIPHER_CTX_new();
  const std::array<std::uint8_t, 4> salt_;
  const int seal_;
};

// A UDP socket bound to ip on a free port, with the stack's buffer sizes.
class Socket {
 public:
  explicit Socket(const std::string& ip) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    if (fd_ < 0 || inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 ||
        bind(fd_, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
      die("cannot bind a UDP socket to " + ip);
    }
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  }
  ~Socket() { close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  int port() const {
    struct sockaddr_in a {};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<struct sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  bool readable(int timeoutMs) const {
    struct pollfd p {fd_, POLLIN, 0};
    return poll(&p, 1, timeoutMs) > 0;
  }

 private:
  const int fd_;
};

struct Figures {
  double cpuSeconds = 0;
  std::uint64_t bytes = 0;  // plain bytes sealed, or opened
  std::uint64_t lost = 0;   // records the receiver never saw
};

// Seals and sends total plain bytes to ip:port from a socket on localIp.
inline Figures sendAll(const Keys& keys, const std::string& localIp, const std::string& ip, int port,
                       std::uint64_t total) {
  Socket sock(localIp);
  struct sockaddr_in to {};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  platform::UdpBatch batch;
  if (!batch.setRoute(sock.fd(), reinterpret_cast<const struct sockaddr*>(&to), sizeof to)) die("no route");
  RecordCipher cipher(keys, true);
  std::vector<std::uint8_t> plain(kPlain, 0x5a);
  std::uint8_t record[kMaxRecord];
  const std::uint64_t records = (total + kPlain - 1) / kPlain;
  std::uint64_t acked = 0;
  // Takes every report waiting; with wait, first waits up to kLostAfterMs
  // for one and counts what is in flight as lost when none comes.
  auto reports = [&](bool wait, std::uint64_t sent) {
    if (wait && !sock.readable(kLostAfterMs)) {
      acked = sent;
      return;
    }
    std::uint64_t seen = 0;
    while (recv(sock.fd(), &seen, sizeof seen, MSG_DONTWAIT) == sizeof seen) acked = std::max(acked, seen);
  };
  Figures f;
  double start = threadCpuSeconds();
  for (std::uint64_t seq = 0; seq < records; ++seq) {
    while (seq - acked >= kWindowRecords) {
      if (!batch.empty()) batch.send();
      reports(true, seq);
    }
    std::size_t len = std::min<std::uint64_t>(kPlain, total - seq * kPlain);
    if (batch.add(record, cipher.seal(seq, plain.data(), len, record))) {
      batch.send();
      reports(false, seq);
    }
    f.bytes += len;
  }
  batch.send();
  f.cpuSeconds = threadCpuSeconds() - start;
  return f;
}

// The receiving end, bound before the sender starts.
class Receiver {
 public:
  explicit Receiver(const std::string& ip) : sock_(ip) {
    int on = 1;
    setsockopt(sock_.fd(), SOL_UDP, UDP_GRO, &on, sizeof on);
  }
  int port() const { return sock_.port(); }

  // Opens records until the one that ends total plain bytes, or until the
  // sender has gone quiet. The time runs from the first datagram.
  Figures receiveAll(const Keys& keys, std::uint64_t total) {
    RecordCipher cipher(keys, false);
    const std::uint64_t last = (total + kPlain - 1) / kPlain - 1;
    std::vector<std::uint8_t> buf(1 << 16);
    std::uint8_t plain[kPlain];
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    struct sockaddr_in from {};
    std::uint64_t next = 0, seen = 0, sinceReport = 0, opened = 0;
    bool started = false, done = false;
    Figures f;
    double start = 0;
    while (!done && sock_.readable(started ? 500 : 10000)) {
      if (!started) start = threadCpuSeconds();
      started = true;
      for (;;) {
        struct iovec iov {buf.data(), buf.size()};
        struct msghdr h {};
        h.msg_name = &from;
        h.msg_namelen = sizeof from;
        h.msg_iov = &iov;
        h.msg_iovlen = 1;
        h.msg_control = control;
        h.msg_controllen = sizeof control;
        ssize_t n = recvmsg(sock_.fd(), &h, MSG_DONTWAIT);
        if (n <= 0) break;
        std::size_t segment = static_cast<std::size_t>(n);
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
          if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            segment = static_cast<std::size_t>(size);
          }
        }
        for (std::size_t at = 0; at < static_cast<std::size_t>(n); at += segment) {
          std::uint64_t seq = 0;
          long len = cipher.open(buf.data() + at, std::min(segment, static_cast<std::size_t>(n) - at), plain, &seq);
          if (len < 0) die("a record did not open");
          f.bytes += static_cast<std::uint64_t>(len);
          ++opened;
          if (seq >= next) next = seq + 1;
          done = done || seq == last;
          if (++sinceReport >= kReportEvery || done) {
            sinceReport = 0;
            seen = next;
            sendto(sock_.fd(), &seen, sizeof seen, 0, reinterpret_cast<struct sockaddr*>(&from), sizeof from);
          }
        }
      }
    }
    if (!started) die("no datagram arrived");
    f.cpuSeconds = threadCpuSeconds() - start;
    f.lost = last + 1 - opened;
    return f;
  }

 private:
  Socket sock_;
};

}  // namespace zb::bench::floor

#endif  // ZB_BENCH_UDP_FLOOR_H_
