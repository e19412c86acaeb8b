#include "platform/udp_batch.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

namespace zb::platform {

bool setReceiveOffload(std::intptr_t, bool) { return false; }

struct UdpBatch::Route {
  SOCKET sock = INVALID_SOCKET;  // owned
  struct sockaddr_storage to {};
  int toLen = 0;
};

UdpBatch::UdpBatch() : route_(std::make_unique<Route>()) {}

UdpBatch::~UdpBatch() { clearRoute(); }

bool UdpBatch::setRoute(std::intptr_t sock, const struct sockaddr* to, std::size_t toLen) {
  clearRoute();
  WSAPROTOCOL_INFOW info;
  if (WSADuplicateSocketW(static_cast<SOCKET>(sock), GetCurrentProcessId(), &info) != 0) return false;
  SOCKET dup = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, 0);
  if (dup == INVALID_SOCKET) return false;
  // A full send buffer must drop datagrams, as on the owner's socket, never
  // stall the network loop.
  u_long nonBlocking = 1;
  ioctlsocket(dup, FIONBIO, &nonBlocking);
  route_->sock = dup;
  std::memcpy(&route_->to, to, toLen);
  route_->toLen = static_cast<int>(toLen);
  return true;
}

void UdpBatch::clearRoute() {
  if (route_->sock != INVALID_SOCKET) closesocket(route_->sock);
  route_->sock = INVALID_SOCKET;
}

bool UdpBatch::routed() const { return route_->sock != INVALID_SOCKET; }

void UdpBatch::send() {
  const Route& r = *route_;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < sizes_.size() && r.sock != INVALID_SOCKET; ++i) {
    const char* d = reinterpret_cast<const char*>(bytes_.data() + offset);
    offset += sizes_[i];
    if (sendto(r.sock, d, static_cast<int>(sizes_[i]), 0, reinterpret_cast<const sockaddr*>(&r.to), r.toLen) >= 0) {
      continue;
    }
    // A full buffer would refuse the rest too: drop it, as the network
    // could have. Another refusal costs this datagram only.
    const int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK || err == WSAENOBUFS) break;
  }
  bytes_.clear();
  sizes_.clear();
}

}  // namespace zb::platform
