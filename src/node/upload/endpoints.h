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

// Takes the session registered under id out of the registry; only when it
// is s itself, if s is given. Returns what it took out.
std::shared_ptr<Session> removeSession(Server& srv, const std::string& id, const Session* s = nullptr);

}  // namespace zb

#endif  // ZB_NODE_UPLOAD_ENDPOINTS_H_
