// Turning an ICE server list into STUN server addresses. libnice takes a
// STUN server as an IP address, so names are resolved here, once, when the
// connection is made.
//
// Pure functions apart from name resolution (which may block briefly); any
// thread.
#ifndef ZB_RTC_ICE_SERVER_H_
#define ZB_RTC_ICE_SERVER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rtc/types.h"

namespace zb::rtc {

struct StunEndpoint {
  std::string host;  // a name or an IP literal (without brackets)
  std::uint16_t port = 3478;
};

// Reads "stun:host[:port]", with an IPv6 literal in brackets; a query part
// ("?transport=udp") is ignored. Anything else is refused with a readable
// text.
Result<StunEndpoint> parseStunUrl(std::string_view url);

// Checks every URL of every server and returns, in list order, each one
// whose host resolves, with the host as an IP literal, each address once.
// Empty when the list is empty or no name resolves (the agent then gathers host
// candidates only).
Result<std::vector<StunEndpoint>> resolveStunServers(const std::vector<IceServer>& servers);

}  // namespace zb::rtc

#endif  // ZB_RTC_ICE_SERVER_H_
