// Server-reflexive candidates from the configured STUN server, against a
// minimal STUN responder inside the test namespace that reports a made-up
// public address. It listens on the namespace's first address: ICE sends
// from sockets bound to interface addresses, which may not talk to
// 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "platform/net.h"
#include "rtc/sdp.h"
#include "rtc_test_util.h"

namespace zb::rtc {
namespace {

using boost::asio::ip::udp;

constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr const char* kMappedAddress = "192.0.2.10";  // TEST-NET-1: never routed
constexpr std::uint16_t kMappedPort = 40000;

// Answers every STUN binding request with a XOR-MAPPED-ADDRESS of
// kMappedAddress:kMappedPort.
class StunResponder {
 public:
  StunResponder() : sock_(ioc_, udp::endpoint(udp::v4(), 0)) {
    port_ = sock_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~StunResponder() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void serve() {
    const auto handle = static_cast<std::intptr_t>(sock_.native_handle());
    while (!stop_) {
      Result<bool> ready = platform::waitReadable(handle, std::chrono::milliseconds(50));
      if (!ready.ok() || !*ready) continue;
      std::uint8_t req[1500];
      udp::endpoint from;
      boost::system::error_code ec;
      std::size_t n = sock_.receive_from(boost::asio::buffer(req), from, 0, ec);
      if (ec || n < 20 || req[0] != 0x00 || req[1] != 0x01) continue;  // binding requests only
      ++requests_;
      std::uint8_t resp[32];
      std::memcpy(resp, req, 20);
      resp[0] = 0x01;  // binding success response
      resp[1] = 0x01;
      resp[2] = 0;
      resp[3] = 12;  // one attribute of 4 + 8 bytes
      // XOR-MAPPED-ADDRESS, IPv4, in network byte order.
      std::uint8_t attr[12] = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01};
      const std::uint16_t xport = kMappedPort ^ (kMagicCookie >> 16);
      const std::uint32_t xip = boost::asio::ip::make_address_v4(kMappedAddress).to_uint() ^ kMagicCookie;
      attr[6] = static_cast<std::uint8_t>(xport >> 8);
      attr[7] = static_cast<std::uint8_t>(xport);
      for (int i = 0; i < 4; ++i) attr[8 + i] = static_cast<std::uint8_t>(xip >> (24 - 8 * i));
      std::memcpy(resp + 20, attr, sizeof attr);
      sock_.send_to(boost::asio::buffer(resp), from, 0, ec);
    }
  }

  boost::asio::io_context ioc_;
  udp::socket sock_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Whether ip is an address of this machine (of the test namespace, here):
// only then do the STUN requests stay inside.
bool ownAddress(const char* ip) {
  boost::asio::io_context ioc;
  udp::socket sock(ioc, udp::v4());
  boost::system::error_code ec;
  sock.bind(udp::endpoint(boost::asio::ip::make_address_v4(ip), 0), ec);
  return !ec;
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
