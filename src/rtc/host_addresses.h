// Which of this machine's addresses the stack gathers host candidates on.
//
// Only addresses that can carry a peer's traffic: never link-local ones
// (IPv4 169.254/16, which Windows gives an adapter without DHCP, and IPv6
// fe80::/10, which every IPv6 interface has and which only work with a
// zone), the unspecified or multicast ones; loopback only when the machine
// has nothing else, so that a machine without a network still connects to
// itself. Where the system bounds the sockets a connection may hold
// (platform::hostAddressesPerConnection), the address of the default route
// comes first, then the rest in the system's order.
//
// Any thread may call these; they keep no state.
#ifndef ZB_RTC_HOST_ADDRESSES_H_
#define ZB_RTC_HOST_ADDRESSES_H_

#include <cstddef>
#include <string>
#include <vector>

namespace zb::rtc {

// The choice over a given list of address literals: preferred (may be
// empty) goes first when it is in the list, and at most limit are kept.
std::vector<std::string> chooseHostAddresses(const std::vector<std::string>& local, const std::string& preferred,
                                             std::size_t limit);

// The choice over this machine's addresses now. Empty when none qualifies;
// the caller then leaves the choice to libnice.
std::vector<std::string> hostAddresses();

}  // namespace zb::rtc

#endif  // ZB_RTC_HOST_ADDRESSES_H_
