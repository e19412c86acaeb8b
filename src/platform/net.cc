#include "platform/net.h"

#include "platform/os_error.h"
#include "platform/socket_system.h"

namespace zb::platform {

bool isIpLiteral(const std::string& text) {
  startSockets();
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool isIpv6Literal(const std::string& text) {
  startSockets();
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::optional<std::string> defaultRouteAddress() {
  startSockets();
  SocketHandle s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == static_cast<SocketHandle>(-1)) return std::nullopt;
  // Connecting a UDP socket only picks its route and local address. The
  // target is in TEST-NET-1 (RFC 5737), which no host has; any address
  // outside the local networks would pick the same route.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  std::optional<std::string> out;
  char text[INET_ADDRSTRLEN];
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
      inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) {
    out = text;
  }
  closeSocket(s);
  return out;
}

void setSocketBuffers(std::intptr_t sock, int bytes) {
  const auto s = static_cast<SocketHandle>(sock);
  const auto* value = reinterpret_cast<const char*>(&bytes);
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, value, sizeof bytes);
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, value, sizeof bytes);
}

Result<bool> waitReadable(std::intptr_t sock, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{};
    p.fd = static_cast<SocketHandle>(sock);
    p.events = POLLIN;
    // One more millisecond, so that a wait cut short by rounding does not
    // end one round early.
    int r = pollSockets(&p, 1, static_cast<int>(left.count()) + 1);
    if (r > 0) return true;
    if (r < 0 && lastSocketError() != EINTR) return osError(lastSocketError());
  }
}

bool listenerReusesAddress() { return kListenerReusesAddress; }

}  // namespace zb::platform
