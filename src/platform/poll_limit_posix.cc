/*
 * Puts no cap on host addresses, since poll has no fixed 64-handle ceiling.
 */
#include <cstddef>
#include <limits>

#include "platform/net.h"

namespace zb::platform {

std::size_t hostAddressesPerConnection() { return std::numeric_limits<std::size_t>::max(); }

}  // namespace zb::platform
