// The small value types of the stack's public face.
#ifndef ZB_RTC_TYPES_H_
#define ZB_RTC_TYPES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace zb::rtc {

// A peer connection's state, as browsers report it.
enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };

// "new", "connecting", "connected", "disconnected", "failed", "closed";
// "unknown" for anything else.
const char* stateName(PeerState s);

// One entry of an ICE server list. Only "stun:host[:port]" URLs are used
// (IPv6 literals in brackets, names resolved when the connection is made).
struct IceServer {
  std::vector<std::string> urls;
};

// A session description: type "offer", "answer", "pranswer" or "rollback"
// (empty when unset) and the SDP text.
struct SessionDescription {
  std::string type;
  std::string sdp;
};

// The candidate pair ICE selected. Types are "host", "srflx", "prflx" or
// "relay".
struct CandidatePair {
  std::string localType;
  std::string localAddress;
  std::uint16_t localPort = 0;
  std::string remoteType;
  std::string remoteAddress;
  std::uint16_t remotePort = 0;
};

}  // namespace zb::rtc

#endif  // ZB_RTC_TYPES_H_
