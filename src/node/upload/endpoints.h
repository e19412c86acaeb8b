// The agent's session endpoints: POST /sessions opens an upload session for
// an uploader's offer and returns the node's answer, POST
// /sessions/{id}/expect adds allowances, DELETE /sessions/{id} ends one.
// Also the wiring of a session's peer connection: its data channels run the
// upload protocol and its state changes become "state" events, ending the
// session on "failed" or "closed".
#ifndef ZB_NODE_UPLOAD_ENDPOINTS_H_
#define ZB_NODE_UPLOAD_ENDPOINTS_H_

#include <memory>
#include <string>

#include "node/api/router.h"
#include "node/server.h"
#include "node/upload/session.h"

namespace zb {

void sessionRoutes(Server& srv, Router& r);

}  // namespace zb

#endif  // ZB_NODE_UPLOAD_ENDPOINTS_H_
