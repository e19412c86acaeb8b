// Host and port text of control addresses.
#ifndef ZB_NODE_API_ADDRESS_H_
#define ZB_NODE_API_ADDRESS_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace zb {

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // not examined
};

// Splits "host:port", "[v6]:port" or ":port"; errors for a missing port,
// too many colons or unbalanced brackets.
Result<HostPort> splitHostPort(std::string_view s);

// The text form of an address: host, colon, port, an IPv6 host in brackets.
std::string joinHostPort(const std::string& host, int port);

// True only for the host parts "127.0.0.1", "::1" and "localhost", exactly.
bool isLoopbackHost(const std::string& host);

}  // namespace zb

#endif  // ZB_NODE_API_ADDRESS_H_
