// Server-reflexive candidates from the configured STUN servers, against
// minimal STUN responders inside the test namespace that report made-up
// public addresses, and silent ones that read requests and never answer.
// They listen on the namespace's first address: ICE sends from sockets
// bound to interface addresses, which may not talk to 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "platform/net.h"
#include "rtc/event_loop.h"
#include "rtc/sdp.h"
#include "rtc/stun_probe.h"
#include "rtc_test_util.h"

namespace zb::rtc {
namespace {

using boost::asio::ip::udp;

constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::uint16_t kMappedPort = 40000;

// Answers every STUN binding request with a XOR-MAPPED-ADDRESS of
// mapped:kMappedPort (an address of TEST-NET-1, never routed), or, made
// silent, answers nothing.
class StunResponder {
 public:
  explicit StunResponder(const char* mapped) : mapped_(mapped), sock_(ioc_, udp::endpoint(udp::v4(), 0)) {
    port_ = sock_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~StunResponder() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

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
      if (mapped_ == nullptr) continue;
      std::uint8_t resp[32];
      std::memcpy(resp, req, 20);
      resp[0] = 0x01;  // binding success response
      resp[1] = 0x01;
      resp[2] = 0;
      resp[3] = 12;  // one attribute of 4 + 8 bytes
      // XOR-MAPPED-ADDRESS, IPv4, in network byte order.
      std::uint8_t attr[12] = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01};
      const std::uint16_t xport = kMappedPort ^ (kMagicCookie >> 16);
      const std::uint32_t xip = boost::asio::ip::make_address_v4(mapped_).to_uint() ^ kMagicCookie;
      attr[6] = static_cast<std::uint8_t>(xport >> 8);
      attr[7] = static_cast<std::uint8_t>(xport);
      for (int i = 0; i < 4; ++i) attr[8 + i] = static_cast<std::uint8_t>(xip >> (24 - 8 * i));
      std::memcpy(resp + 20, attr, sizeof attr);
      sock_.send_to(boost::asio::buffer(resp), from, 0, ec);
    }
  }

  const char* const mapped_;  // nullptr: silent
  boost::asio::io_context ioc_;
  udp::socket sock_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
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

// The probe names the server that answered by its place in the list it was
// given, also when a server before it could not be asked at all (not an
// address): the transport hands libnice the server at that place.
TEST(RtcStun, ProbeNamesTheServerThatAnsweredByItsPlaceInTheList) {
  StunResponder silent(nullptr);
  StunResponder answering("192.0.2.50");
  const std::vector<StunEndpoint> servers = {
      {"not an address", 3478}, {"127.0.0.1", silent.port()}, {"127.0.0.1", answering.port()}};
  EventLoop loop;
  std::promise<std::optional<std::size_t>> answered;
  std::unique_ptr<StunProbe> probe;
  loop.call([&] {
    probe = StunProbe::start(loop, servers, std::chrono::seconds(10),
                             [&](std::optional<std::size_t> i) { answered.set_value(i); });
  });
  std::future<std::optional<std::size_t>> result = answered.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_EQ(result.get(), std::optional<std::size_t>(2));
  loop.call([&] { probe.reset(); });
}

}  // namespace
}  // namespace zb::rtc
