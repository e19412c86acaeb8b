// Setting up the node's peer connections: the agent's ICE server list, the
// JSON form of session descriptions, answering an uploader's offer
// (connect) and the common gathering wait (gather). The node never trickles
// candidates: a description leaves only after gathering finished or the
// gathering wait (3 s) ran out, with every candidate found by then.
//
// Any thread may call these; connect and gather block for up to the
// gathering wait.
#ifndef ZB_NODE_PEER_SETUP_H_
#define ZB_NODE_PEER_SETUP_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "node/api/json.h"
#include "rtc/peer_connection.h"

namespace zb {

class Server;

// One entry of the agent's "ice_servers" list; only its URLs are read.
struct IceServer {
  std::vector<std::string> URLs;
};

// Reads an "ice_servers" list.
Error fillIceServers(const JsonValue& v, std::vector<IceServer>& out);
// Reads a session description {"type", "sdp"}; a type other than the four
// names (in any case) fails with "unknown".
Error fillDescription(const JsonValue& v, rtc::SessionDescription& out);
// The description as written in replies: type (lower case) before sdp.
Json descriptionJson(const rtc::SessionDescription& d);

// Keeps, per entry, the URLs that begin with "stun:" exactly; entries left
// without one are dropped.
std::vector<rtc::IceServer> stunServers(const std::vector<IceServer>& servers);

// Answers an uploader's offer: creates the connection, runs wire on it
// before anything can fire, applies the offer, answers and waits for
// gathering. Failures after creation carry the prefixes "remote
// description: ", "answer: " or "local description: ".
using ConnectionWiring = std::function<Error(const std::shared_ptr<rtc::PeerConnection>&)>;
Result<rtc::SessionDescription> connect(Server& srv, const std::vector<IceServer>& ice,
                                        const rtc::SessionDescription& offer, const ConnectionWiring& wire);

// Sets the local description and returns the current one after the
// gathering wait; the stack's errors pass unchanged.
Result<rtc::SessionDescription> gather(Server& srv, rtc::PeerConnection& pc, const rtc::SessionDescription& local);

}  // namespace zb

#endif  // ZB_NODE_PEER_SETUP_H_
