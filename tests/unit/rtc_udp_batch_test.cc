// Datagram boundaries and order survive batching, GSO runs included.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "rtc/udp_batch.h"

namespace zb::rtc {
namespace {

class Socket {
 public:
  Socket() : fd(socket(AF_INET, SOCK_DGRAM, 0)) {
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    struct timeval tv {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len);
  }
  ~Socket() { close(fd); }
  const int fd;
  struct sockaddr_in addr {};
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

TEST(RtcUdpBatch, EveryDatagramArrivesWholeAndInOrder) {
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
    batch.setRoute(tx.fd, reinterpret_cast<const struct sockaddr*>(&rx.addr), sizeof rx.addr);
    auto sent = datagrams(sizes);
    for (const auto& d : sent) batch.add(reinterpret_cast<const std::uint8_t*>(d.data()), d.size());
    batch.send();
    EXPECT_TRUE(batch.empty());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      char buf[2048];
      ssize_t n = recv(rx.fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << "datagram " << i << " of " << sent.size();
      ASSERT_EQ(std::string(buf, static_cast<std::size_t>(n)), sent[i]) << "datagram " << i << " of " << sent.size();
    }
  }
}

// libnice may close its descriptor while the route is set, and the number
// may then be reused by an unrelated socket: the batch must still write to
// the socket it was given.
TEST(RtcUdpBatch, KeepsWritingToItsSocketAfterTheOwnerClosedItsDescriptor) {
  Socket rx;
  auto tx = std::make_unique<Socket>();
  UdpBatch batch;
  ASSERT_TRUE(batch.setRoute(tx->fd, reinterpret_cast<const struct sockaddr*>(&rx.addr), sizeof rx.addr));
  in_port_t port = tx->addr.sin_port;
  tx.reset();
  Socket reused;  // likely takes the freed number
  std::uint8_t d[3] = {1, 2, 3};
  batch.add(d, sizeof d);
  batch.send();
  char buf[16];
  struct sockaddr_in from {};
  socklen_t fromLen = sizeof from;
  ASSERT_EQ(recvfrom(rx.fd, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr*>(&from), &fromLen), 3);
  EXPECT_EQ(from.sin_port, port);
}

TEST(RtcUdpBatch, ReportsFullAtTheLimit) {
  UdpBatch batch;
  std::uint8_t d[10] = {};
  for (std::size_t i = 1; i < UdpBatch::kMaxDatagrams; ++i) EXPECT_FALSE(batch.add(d, sizeof d));
  EXPECT_TRUE(batch.add(d, sizeof d));
}

}  // namespace
}  // namespace zb::rtc
