/*
 * Asks the system's resolver for a name's IPv4 and IPv6 addresses and turns each into text.
 * Addresses that give no text are skipped, and a success holds at least one entry.
 */
#include "platform/name_lookup.h"

#include <algorithm>
#include <memory>

#include "platform/socket_system.h"

namespace zb::platform {

namespace {

// The literal of one resolved address; empty for a family we do not use.
std::string literal(const struct addrinfo& a) {
  char text[INET6_ADDRSTRLEN] = {0};
  const void* addr = nullptr;
  if (a.ai_family == AF_INET) {
    addr = &reinterpret_cast<const sockaddr_in*>(a.ai_addr)->sin_addr;
  } else if (a.ai_family == AF_INET6) {
    addr = &reinterpret_cast<const sockaddr_in6*>(a.ai_addr)->sin6_addr;
  }
  if (addr == nullptr || inet_ntop(a.ai_family, addr, text, sizeof text) == nullptr) return "";
  return text;
}

}  // namespace

Result<std::vector<std::string>> lookupHost(const std::string& name) {
  startSockets();
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) return makeError(gai_strerror(rc));
  // Frees the whole list on every return below.
  std::unique_ptr<struct addrinfo, decltype(&freeaddrinfo)> owned(res, &freeaddrinfo);
  std::vector<std::string> out;
  for (const struct addrinfo* a = res; a != nullptr; a = a->ai_next) {
    std::string ip = literal(*a);
    // Only the first of equal literals is kept, so the resolver's order stands.
    if (!ip.empty() && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
  }
  if (out.empty()) return makeError("no address of a usable family");
  return out;
}

}  // namespace zb::platform
