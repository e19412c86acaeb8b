// Datagram boundaries and order survive batching, GSO runs included.
#include "platform/udp_batch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "platform/net.h"

namespace zb::platform {
namespace {

using boost::asio::ip::udp;

class Socket {
 public:
  Socket() : sock(ioc, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    setSocketBuffers(handle(), 4 << 20);
    addr = sock.local_endpoint();
  }
  std::intptr_t handle() { return static_cast<std::intptr_t>(sock.native_handle()); }
  // The next datagram, or an empty text when none comes within 2 s.
  std::string receive(udp::endpoint* from = nullptr) {
    Result<bool> ready = waitReadable(handle(), std::chrono::seconds(2));
    if (!ready.ok() || !*ready) return "";
    char buf[2048];
    udp::endpoint sender;
    std::size_t n = sock.receive_from(boost::asio::buffer(buf), sender);
    if (from != nullptr) *from = sender;
    return std::string(buf, n);
  }

  boost::asio::io_context ioc;
  udp::socket sock;
  udp::endpoint addr;
};

std::vector<std::string> datagrams(const std::vector<std::size_t>& sizes) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string d(sizes[i], '\0');
    for (std::size_t k = 0; k < d.size(); ++k) d[k] = static_cast<char>(i * 31 + k);
    out.push_back(d);
  }
  return out;
}

TEST(UdpBatch, EveryDatagramArrivesWholeAndInOrder) {
  const std::vector<std::vector<std::size_t>> cases = {
      {1232},
      {1232, 1232, 1232},
      {1232, 1232, 400},          // a run ended by a shorter one
      {80, 1232, 1232, 1232, 80},  // short ones around a run
      {400, 1232},                 // a longer one starts a new run
      std::vector<std::size_t>(70, 1000),   // more than one GSO send holds
      std::vector<std::size_t>(128, 1232),  // a full batch
  };
  Socket tx, rx;
  for (const auto& sizes : cases) {
    UdpBatch batch;
    batch.setRoute(tx.handle(), rx.addr.data(), rx.addr.size());
    auto sent = datagrams(sizes);
    for (const auto& d : sent) batch.add(reinterpret_cast<const std::uint8_t*>(d.data()), d.size());
    batch.send();
    EXPECT_TRUE(batch.empty());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      ASSERT_EQ(rx.receive(), sent[i]) << "datagram " << i << " of " << sent.size();
    }
  }
}

// libnice may close its socket while the route is set, and the number may
// then be reused by an unrelated socket: the batch must still write to the
// socket it was given.
TEST(UdpBatch, KeepsWritingToItsSocketAfterTheOwnerClosedItsHandle) {
  Socket rx;
  auto tx = std::make_unique<Socket>();
  UdpBatch batch;
  ASSERT_TRUE(batch.setRoute(tx->handle(), rx.addr.data(), rx.addr.size()));
  const unsigned short port = tx->addr.port();
  tx.reset();
  Socket reused;  // likely takes the freed number
  std::uint8_t d[3] = {1, 2, 3};
  batch.add(d, sizeof d);
  batch.send();
  udp::endpoint from;
  ASSERT_EQ(rx.receive(&from), std::string("\1\2\3"));
  EXPECT_EQ(from.port(), port);
}

TEST(UdpBatch, ReportsFullAtTheLimit) {
  UdpBatch batch;
  std::uint8_t d[10] = {};
  for (std::size_t i = 1; i < UdpBatch::kMaxDatagrams; ++i) EXPECT_FALSE(batch.add(d, sizeof d));
  EXPECT_TRUE(batch.add(d, sizeof d));
}

}  // namespace
}  // namespace zb::platform
