/*
 * Turns STUN URLs into IP addresses and ports in two passes. resolveStunServers first runs
 * parseStunUrl on every URL, so one malformed entry fails the call before any name is looked up.
 * Then each host is resolved, and a failed lookup drops just that entry.
 */
#include "rtc/ice_server.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "platform/name_lookup.h"
#include "platform/net.h"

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
  Result<std::vector<std::string>> ips = platform::lookupHost(host);
  if (!ips.ok()) return std::nullopt;
  // Only the first address is used, so a name with several yields one server.
  return ips->front();
}

}  // namespace

Result<StunEndpoint> parseStunUrl(std::string_view url) {
  Error bad = makeError("cannot parse ICE server URL \"" + std::string(url) + "\"");
  constexpr std::string_view kScheme = "stun:";
  if (url.substr(0, kScheme.size()) != kScheme) return bad;
  std::string_view rest = url.substr(kScheme.size());
  // Without a '?', find gives npos and substr keeps the whole text.
  rest = rest.substr(0, rest.find('?'));

  StunEndpoint ep;
  std::string_view portText;
  if (!rest.empty() && rest[0] == '[') {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return bad;
    ep.host = std::string(rest.substr(1, close - 1));
    if (!platform::isIpv6Literal(ep.host)) return bad;
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return bad;
      portText = rest.substr(1);
      if (portText.empty()) return bad;
    }
  } else {
    // The host ends at the first colon, so an IPv6 literal without brackets is refused:
    // "2001:db8::1" gives host "2001" and port text "db8::1", which is no number.
    std::size_t colon = rest.find(':');
    ep.host = std::string(rest.substr(0, colon));
    if (!validHostName(ep.host)) return bad;
    if (colon != std::string_view::npos) {
      portText = rest.substr(colon + 1);
      // Refused here because empty port text later means that no port was given and the default
      // stays.
      if (portText.empty()) return bad;
    }
  }
  if (!portText.empty()) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // The end check catches trailing characters, as in "3478x"; ec catches text without leading
    // digits and values too large for unsigned.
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
    // Compared after resolution, so two names for one address and port collapse into the earlier
    // entry, while different ports on one address both stay.
    bool seen = std::any_of(out.begin(), out.end(), [&](const StunEndpoint& o) {
      return o.host == ep.host && o.port == ep.port;
    });
    if (!seen) out.push_back(ep);
  }
  return out;
}

}  // namespace zb::rtc
