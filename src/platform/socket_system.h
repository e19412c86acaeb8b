// The system's socket interface under one set of names, for the platform
// layer's own files: the headers, the handle type, poll, closing, the error
// of the last failed call, Windows' start-up of its socket library, and whether
// listeners set SO_REUSEADDR (see net.h). The two
// systems differ here in names only, so they are told apart in this one
// header rather than by file.
#ifndef ZB_PLATFORM_SOCKET_SYSTEM_H_
#define ZB_PLATFORM_SOCKET_SYSTEM_H_

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace zb::platform {

#ifdef _WIN32
constexpr bool kListenerReusesAddress = false;
using SocketHandle = SOCKET;
inline int pollSockets(pollfd* fds, unsigned n, int timeoutMs) { return WSAPoll(fds, n, timeoutMs); }
inline int lastSocketError() { return WSAGetLastError(); }
inline void closeSocket(SocketHandle s) { closesocket(s); }
// Before the first socket call of the process; any thread, any number of
// times. A failure shows in the socket call that follows.
inline void startSockets() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
#else
constexpr bool kListenerReusesAddress = true;
using SocketHandle = int;
inline int pollSockets(pollfd* fds, unsigned n, int timeoutMs) { return ::poll(fds, n, timeoutMs); }
inline int lastSocketError() { return errno; }
inline void closeSocket(SocketHandle s) { ::close(s); }
inline void startSockets() {}
#endif

}  // namespace zb::platform

#endif  // ZB_PLATFORM_SOCKET_SYSTEM_H_
