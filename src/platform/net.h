// What the layers above need of the system's sockets beyond their libraries
// (Boost.Asio, libnice), without the system's headers: address literals, a
// socket option, a wait with a time limit, and one listener choice.
// Sockets are passed as the system's handle in an integer (a descriptor on
// POSIX systems, a SOCKET on Windows).
//
// Any thread may call these; none keeps state.
#ifndef ZB_PLATFORM_NET_H_
#define ZB_PLATFORM_NET_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace zb::platform {

// Whether text is an IPv4 address in dotted-decimal form or an IPv6 address
// in the textual form of RFC 4291 (without a zone).
bool isIpLiteral(const std::string& text);
bool isIpv6Literal(const std::string& text);

// Asks for receive and send buffers of this many bytes. Best effort: the
// system may cap or refuse it, which leaves its default.
void setSocketBuffers(std::intptr_t sock, int bytes);

// Waits until sock has something to read, or its peer has gone, for at
// most timeout. False when the time passed first; an error when the wait
// itself failed.
Result<bool> waitReadable(std::intptr_t sock, std::chrono::milliseconds timeout);

// The local IPv4 address the system would send from toward the wider
// network: that of the default route's interface. nullopt when there is no
// such route. Only the route is looked up; nothing is sent.
std::optional<std::string> defaultRouteAddress();

// How many local addresses one connection may gather host candidates on
// (each takes a socket of the connection's own). No limit on POSIX systems,
// whose poll takes any number of sockets; on Windows, one: GLib's loop waits
// there on at most 64 handles per call, beyond which it starts helper
// threads on every turn, and the node holds up to 32 connections besides
// the loop's own handles.
std::size_t hostAddressesPerConnection();

// Whether a listener should allow binding past its port's old connections
// (SO_REUSEADDR). Yes on POSIX systems, where that is all the option does;
// no on Windows, where it would let a second listener take a port in use.
bool listenerReusesAddress();

}  // namespace zb::platform

#endif  // ZB_PLATFORM_NET_H_
