// Server-reflexive candidates from the configured STUN servers, against
// minimal STUN responders inside the test namespace that report made-up
// public addresses, and silent ones that read requests and never answer.
// They listen on the namespace's first address: ICE sends from sockets
// bound to interface addresses, which may not talk to 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstring>
#include <thread>
#include <vector>

#include "rtc/sdp.h"
#include "rtc_test_util.h"

namespace zb::rtc {
namespace {

constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::uint16_t kMappedPort = 40000;

// Answers every STUN binding request with a XOR-MAPPED-ADDRESS of
// mapped:kMappedPort (an address of TEST-NET-1, never routed), or, made
// silent, answers nothing.
class StunResponder {
 public:
  explicit StunResponder(const char* mapped) : mapped_(mapped) {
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
      if (mapped_ == nullptr) continue;
      std::uint8_t resp[32];
      std::memcpy(resp, req, 20);
      resp[0] = 0x01;  // binding success response
      resp[1] = 0x01;
      resp[2] = 0;
      resp[3] = 12;  // one attribute of 4 + 8 bytes
      std::uint8_t attr[12] = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01};
      std::uint16_t xport = htons(kMappedPort ^ (kMagicCookie >> 16));
      std::uint32_t ip = 0;
      inet_pton(AF_INET, mapped_, &ip);
      std::uint32_t xip = ip ^ htonl(kMagicCookie);
      std::memcpy(attr + 6, &xport, 2);
      std::memcpy(attr + 8, &xip, 4);
      std::memcpy(resp + 20, attr, sizeof attr);
      sendto(fd_, resp, sizeof resp, 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }

  const char* const mapped_;  // nullptr: silent
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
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

TEST(RtcStun, EveryServerInTheListCounts) {
  if (!ownAddress("10.231.0.1")) GTEST_SKIP() << "needs the test namespace (scripts/netns-run)";
  struct Case {
    const char* what;
    std::vector<const char*> servers;  // each a responder's mapped address, or nullptr for a silent one
    std::vector<const char*> srflx;    // the candidate may come from any of these
  } cases[] = {
      {"one server", {"192.0.2.10"}, {"192.0.2.10"}},
      {"a silent first server costs nothing", {nullptr, "192.0.2.20"}, {"192.0.2.20"}},
      {"two that answer give one candidate", {"192.0.2.10", "192.0.2.20"}, {"192.0.2.10", "192.0.2.20"}},
      {"each server of several entries", {nullptr, nullptr, "192.0.2.30"}, {"192.0.2.30"}},
  };
  Api api;
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<StunResponder>> responders;
    std::vector<IceServer> servers;
    for (const char* mapped : c.servers) {
      responders.push_back(std::make_unique<StunResponder>(mapped));
      servers.push_back(IceServer{{"stun:10.231.0.1:" + std::to_string(responders.back()->port())}});
    }
    // The answering side has the servers: it takes the offer's candidates
    // only once the probe has chosen a server, and they must still connect.
    testing::Peer offerer(api);
    testing::Peer answerer(api, servers);
    ASSERT_TRUE(offerer.pc && answerer.pc) << c.what;
    offerer.pc->createDataChannel("x");
    std::string answer;
    Error err = testing::negotiate(*offerer.pc, *answerer.pc, [&](std::string& sdp) { answer = sdp; });
    ASSERT_FALSE(err) << c.what << ": " << err.text();
    EXPECT_TRUE(answerer.log->waitState(PeerState::Connected)) << c.what;
    auto d = parseDescription(answer);
    ASSERT_TRUE(d.ok()) << d.error().text();
    int host = 0;
    std::vector<IceCandidate> srflx;
    for (const IceCandidate& cand : d->candidates) {
      host += cand.type == "host";
      if (cand.type == "srflx") srflx.push_back(cand);
    }
    EXPECT_GT(host, 0) << c.what << "\n" << answer;
    ASSERT_EQ(srflx.size(), 1u) << c.what << "\n" << answer;
    EXPECT_NE(std::find(c.srflx.begin(), c.srflx.end(), srflx[0].address), c.srflx.end()) << c.what;
    EXPECT_EQ(srflx[0].port, kMappedPort) << c.what;
    EXPECT_FALSE(srflx[0].relatedAddress.empty()) << c.what;
    EXPECT_NE(srflx[0].relatedPort, 0) << c.what;
  }
}

}  // namespace
}  // namespace zb::rtc
