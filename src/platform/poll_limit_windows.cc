#include "platform/net.h"

namespace zb::platform {

// 32 connections of one socket each, plus the loop's wake-up event and the
// sockets of STUN probes under way, stay below the 64 handles one wait
// takes.
std::size_t hostAddressesPerConnection() { return 1; }

}  // namespace zb::platform
