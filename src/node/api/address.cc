/*
 * Turns address text into host and port and back by looking at characters alone, resolving no name
 * and checking no port number.
 */
#include "node/api/address.h"

#include "base/format.h"

namespace zb {

Result<HostPort> splitHostPort(std::string_view s) {
  auto fail = [&](const char* why) { return makeError(format("address %s: %s", s, why)); };
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  std::size_t hostStart = 0, hostEnd = 0;
  if (!s.empty() && s[0] == '[') {
    std::size_t close = s.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == s.size()) return fail("missing port in address");
    // The check above ensures that s[close + 1] exists. "[::1]:80:90" has a colon there but not
    // the last one; "[::1]80" has none there.
    if (close + 1 != colon) return fail(s[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = s.substr(1, close - 1);
    hostStart = 1;
    hostEnd = close + 1;
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // Both searches skip the brackets already accepted: for "[::1]:80" they start at 1 and 5, so a
  // further bracket is still found. Without brackets both start at 0.
  if (s.substr(hostStart).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (s.substr(hostEnd).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPort{std::string(host), std::string(s.substr(colon + 1))};
}

std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

bool isLoopbackHost(const std::string& host) { return host == "127.0.0.1" || host == "::1" || host == "localhost"; }

}  // namespace zb
