/*
 * Turns a peer state into a string literal, which callers must not free.
 */
#include "rtc/types.h"

namespace zb::rtc {

const char* stateName(PeerState s) {
  switch (s) {
    case PeerState::New:
      return "new";
    case PeerState::Connecting:
      return "connecting";
    case PeerState::Connected:
      return "connected";
    case PeerState::Disconnected:
      return "disconnected";
    case PeerState::Failed:
      return "failed";
    case PeerState::Closed:
      return "closed";
  }
  // Only a value cast from outside the enumerators gets here; each named state returns above.
  return "unknown";
}

}  // namespace zb::rtc
