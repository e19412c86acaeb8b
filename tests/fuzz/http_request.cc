// Raw bytes from a client of the control API's port, one connection per
// input, through the real HTTP server and the node's guarded handler: the
// request parser, the body limits, keep-alive, the router and the
// endpoints. The client sends the input, closes its sending side and reads
// until the node closes; what comes back must be HTTP responses, and the
// connection's thread must end. Waiting for that also keeps one input's
// thread from running into the next input (and its leak check).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>

#include "base/clock.h"
#include "fuzz_check.h"
#include "node/api/http_server.h"
#include "node/control_api.h"
#include "node/server.h"

namespace {

constexpr const char* kSecret = "fuzzing-secret-0123456789";

std::size_t threads() {
  auto it = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<std::size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

// The node's control API on a loopback port of its own; returns the port.
// Like the node's, the server is never destroyed: its connection threads
// may still run when the fuzzer exits.
int startNode() {
  std::signal(SIGPIPE, SIG_IGN);
  int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto* clock = new zb::RealClock;
  zb::Server* srv = zb::newServer("missing-storage-dir", kSecret, sink, sink, *clock).release();
  auto* errors = new zb::LineLogger(sink, "");
  auto* http = new zb::HttpServer(zb::gate(*srv), zb::handler(*srv), *errors);
  auto listener = zb::TcpListener::open("127.0.0.1:0");
  FUZZ_CHECK(listener.ok());
  std::string addr = (*listener)->address();
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  std::thread([http, l = std::move(*listener)] { http->serve(*l); }).detach();
  return port;
}

// Sends data on a new connection and reads until the node closes it.
std::string exchange(int port, const std::uint8_t* data, std::size_t size) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(s >= 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The fuzzer's timer signal may interrupt any of these calls.
  if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    FUZZ_CHECK(errno == EINTR);
    pollfd p{s, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0) FUZZ_CHECK(errno == EINTR);
    int err = 0;
    socklen_t len = sizeof err;
    FUZZ_CHECK(::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0);
  }
  // The node may close before it has read everything: that is an answer too.
  for (std::size_t sent = 0; sent < size;) {
    ssize_t n = ::send(s, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(s, SHUT_WR);
  std::string reply;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(s, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(s);
  return reply;
}

// The node's threads while it serves no connection: counted after one
// exchange (which starts what lives on), once the count has held still for
// 200 ms, so that connection's own thread has ended.
std::size_t idleThreads(int port) {
  const std::string hello = "OPTIONS * HTTP/1.1\r\n\r\n";
  exchange(port, reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size());
  std::size_t count = threads();
  for (int still = 0, round = 0; still < 20 && round < 1000; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::size_t now = threads();
    still = now == count ? still + 1 : 0;
    count = now;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int port = startNode();
  static const std::size_t idle = idleThreads(port);
  std::string reply = exchange(port, data, size);
  FUZZ_CHECK(reply.empty() || reply.starts_with("HTTP/1.1 ") || reply.starts_with("HTTP/1.0 "));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (threads() > idle) {
    FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return 0;
}
