// The agent's link endpoints:
//   POST /links/pull          create a pull link and return its offer
//   POST /links/serve         create a serve link from the peer's offer and a
//                             permit key, and return the answer
//   POST /links/{id}/answer   give a pull link the serving node's answer
//   POST /links/{id}/get      fetch one chunk over a pull link
//   GET /links/{id}           a link's role and state
//   DELETE /links/{id}        end a link
//
// A link is visible to the agent (and deletable) from its registration on,
// also while its endpoint is still setting up the connection. A link that
// ends during setup closes its connection as soon as one exists. If it
// ended before then, its endpoint answers 500 "link closed during setup";
// later, the endpoint answers with what setup still produced (the stack's
// error, or the description when it was complete), and the link is gone
// all the same. An answer posted before the connection exists finds "no
// such link".
//
// Handlers run on the control API's connection threads; a get holds its
// thread until its chunk is stored, its timeout passes (at most 600 s) or
// the agent's connection goes away.
#ifndef ZB_NODE_LINK_ENDPOINTS_H_
#define ZB_NODE_LINK_ENDPOINTS_H_

#include <chrono>

#include "node/api/router.h"
#include "node/server.h"

namespace zb {

void linkRoutes(Server& srv, Router& r);

// The wait of a get asked for timeout_s seconds: the count of nanoseconds
// (truncated) when it lies within 1 ns..600 s, else 120 s.
std::chrono::nanoseconds getTimeout(double seconds);

}  // namespace zb

#endif  // ZB_NODE_LINK_ENDPOINTS_H_
