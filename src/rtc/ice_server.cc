#include "rtc/ice_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <optional>

namespace zb::rtc {

namespace {

bool validHostName(std::string_view h) {
  if (h.empty()) return false;
  for (char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> resolve(const std::string& host) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {0};
  const void* addr = res->ai_family == AF_INET6
                         ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr)
                         : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr);
  bool ok = inet_ntop(res->ai_family, addr, text, sizeof text) != nullptr;
  freeaddrinfo(res);
  if (!ok) return std::nullopt;
  return std::string(text);
}

}  // namespace

Result<StunEndpoint> parseStunUrl(std::string_view url) {
  Error bad = makeError("cannot parse ICE server URL \"" + std::string(url) + "\"");
  constexpr std::string_view kScheme = "stun:";
  if (url.substr(0, kScheme.size()) != kScheme) return bad;
  std::string_view rest = url.substr(kScheme.size());
  rest = rest.substr(0, rest.find('?'));

  StunEndpoint ep;
  std::string_view portText;
  if (!rest.empty() && rest[0] == '[') {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return bad;
    ep.host = std::string(rest.substr(1, close - 1));
    unsigned char buf[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET6, ep.host.c_str(), buf) != 1) return bad;
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return bad;
      portText = rest.substr(1);
      if (portText.empty()) return bad;
    }
  } else {
    std::size_t colon = rest.find(':');
    ep.host = std::string(rest.substr(0, colon));
    if (!validHostName(ep.host)) return bad;
    if (colon != std::string_view::npos) {
      portText = rest.substr(colon + 1);
      if (portText.empty()) return bad;
    }
  }
  if (!portText.empty()) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) return bad;
    ep.port = static_cast<std::uint16_t>(port);
  }
  return ep;
}

Result<std::vector<StunEndpoint>> resolveStunServers(const std::vector<IceServer>& servers) {
  std::vector<StunEndpoint> parsed;
  for (const IceServer& s : servers) {
    for (const std::string& url : s.urls) {
      auto ep = parseStunUrl(url);
      if (!ep.ok()) return ep.error();
      parsed.push_back(ep.value());
    }
  }
  std::vector<StunEndpoint> out;
  for (StunEndpoint& ep : parsed) {
    std::optional<std::string> ip = resolve(ep.host);
    if (!ip) continue;
    ep.host = *ip;
    bool seen = std::any_of(out.begin(), out.end(), [&](const StunEndpoint& o) {
      return o.host == ep.host && o.port == ep.port;
    });
    if (!seen) out.push_back(ep);
  }
  return out;
}

}  // namespace zb::rtc
