// Server-reflexive candidates from the configured STUN server, against a
// minimal STUN responder inside the test namespace that reports a made-up
// public address. It listens on the namespace's first address: ICE sends
// from sockets bound to interface addresses, which may not talk to
// 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "rtc/sdp.h"
#include "rtc_test_util.h"

namespace zb::rtc {
namespace {

constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr const char* kMappedAddress = "192.0.2.10";  // TEST-NET-1: never routed
constexpr std::uint16_t kMappedPort = 40000;

// Answers every STUN binding request with a XOR-MAPPED-ADDRESS of
// kMappedAddress:kMappedPort.
class StunResponder {
 public:
  StunResponder() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StunResponder() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      std::uint8_t req[1500];
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = recvfrom(fd_, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 20 || req[0] != 0x00 || req[1] != 0x01) continue;  // binding requests only
      ++requests_;
      std::uint8_t resp[32];
      std::memcpy(resp, req, 20);
      resp[0] = 0x01;  // binding success response
      resp[1] = 0x01;
      resp[2] = 0;
      resp[3] = 12;  // one attribute of 4 + 8 bytes
      std::uint8_t attr[12] = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01};
      std::uint16_t xport = htons(kMappedPort ^ (kMagicCookie >> 16));
      std::uint32_t ip = 0;
      inet_pton(AF_INET, kMappedAddress, &ip);
      std::uint32_t xip = ip ^ htonl(kMagicCookie);
      std::memcpy(attr + 6, &xport, 2);
      std::memcpy(attr + 8, &xip, 4);
      std::memcpy(resp + 20, attr, sizeof attr);
      sendto(fd_, resp, sizeof resp, 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Whether ip is an address of this machine (of the test namespace, here):
// only then do the STUN requests stay inside.
bool ownAddress(const char* ip) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &addr.sin_addr);
  bool own = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) close(fd);
  return own;
}

TEST(RtcStun, GathersServerReflexiveCandidatesFromTheStunServer) {
  if (!ownAddress("10.231.0.1")) GTEST_SKIP() << "needs the test namespace (scripts/netns-run)";
  StunResponder stun;
  Api api;
  std::string url = "stun:10.231.0.1:" + std::to_string(stun.port());
  testing::Peer a(api, {{{url}}});
  ASSERT_TRUE(a.pc);
  auto offer = a.pc->createOffer();
  ASSERT_TRUE(offer.ok());
  auto full = testing::gather(*a.pc, offer.value());
  ASSERT_TRUE(full.ok());
  EXPECT_GT(stun.requests(), 0);
  auto d = parseDescription(full->sdp);
  ASSERT_TRUE(d.ok()) << d.error().text();
  bool host = false, srflx = false;
  for (const IceCandidate& c : d->candidates) {
    host = host || c.type == "host";
    if (c.type != "srflx") continue;
    srflx = true;
    EXPECT_EQ(c.address, kMappedAddress);
    EXPECT_EQ(c.port, kMappedPort);
    EXPECT_FALSE(c.relatedAddress.empty());
    EXPECT_NE(c.relatedPort, 0);
  }
  EXPECT_TRUE(host) << full->sdp;
  EXPECT_TRUE(srflx) << full->sdp;
}

}  // namespace
}  // namespace zb::rtc
