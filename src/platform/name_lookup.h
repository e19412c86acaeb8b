// Host names to addresses through the system's resolver: whatever it is set
// up to consult (the hosts file, DNS, multicast DNS where a module for it is
// installed, as nss-mdns on Linux; Windows 10 and later resolve ".local"
// names themselves).
//
// Threads: any. A lookup blocks for as long as the resolver takes, seconds
// when a server does not answer, and cannot be cancelled: run it where
// waiting harms nobody.
#ifndef ZB_PLATFORM_NAME_LOOKUP_H_
#define ZB_PLATFORM_NAME_LOOKUP_H_

#include <string>
#include <vector>

#include "base/error.h"

namespace zb::platform {

// The name's addresses as IP literals, in the resolver's order of
// preference and without repeats; an error with the resolver's text when it
// has none.
Result<std::vector<std::string>> lookupHost(const std::string& name);

}  // namespace zb::platform

#endif  // ZB_PLATFORM_NAME_LOOKUP_H_
