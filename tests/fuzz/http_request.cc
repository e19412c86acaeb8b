// Raw bytes from a client of the control API's port, one connection per
// input, through the real HTTP server and the node's guarded handler: the
// request parser, the body limits, keep-alive, the router and the
// endpoints. The client sends the input, closes its sending side and reads
// until the node closes; what comes back must be HTTP responses.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include "base/clock.h"
#include "fuzz_check.h"
#include "node/control_api.h"
#include "node/http_server.h"
#include "node/server.h"

namespace {

constexpr const char* kSecret = "fuzzing-secret-0123456789";

// The node's control API on a loopback port of its own; returns the port.
// Like the node's, the server is never destroyed: its connection threads
// may still run when the fuzzer exits.
int startNode() {
  std::signal(SIGPIPE, SIG_IGN);
  int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto* clock = new zb::RealClock;
  zb::server* srv = zb::newServer("missing-storage-dir", kSecret, sink, sink, *clock).release();
  auto* errors = new zb::lineLogger(sink, "");
  auto* http = new zb::httpServer(zb::handler(*srv), *errors);
  auto listener = zb::tcpListener::open("127.0.0.1:0");
  FUZZ_CHECK(listener.ok());
  std::string addr = (*listener)->address();
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  std::thread([http, l = std::move(*listener)] { http->serve(*l); }).detach();
  return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int port = startNode();
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(s >= 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0);
  // The node may close before it has read everything: that is an answer too.
  for (std::size_t sent = 0; sent < size;) {
    ssize_t n = ::send(s, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(s, SHUT_WR);
  std::string reply;
  char buf[65536];
  for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(s);
  FUZZ_CHECK(reply.empty() || reply.starts_with("HTTP/1.1 ") || reply.starts_with("HTTP/1.0 "));
  return 0;
}
