// The control API's frame: the guard that checks the shared secret on every
// request, the route table, and the health endpoint. Handlers run on the
// HTTP server's connection threads, several at once.
#ifndef ZB_NODE_CONTROL_API_H_
#define ZB_NODE_CONTROL_API_H_

#include "node/api/http_types.h"
#include "node/server.h"

namespace zb {

// The guarded handler of the whole API. Without the right secret every
// method and path, known or not, answers 403 {"error":"forbidden"}.
HttpHandler handler(Server& srv);

// The same check for the HTTP server to make as soon as a request's header
// is in: a request without the secret gets its 403 before anything of its
// body is read.
HttpGate gate(Server& srv);

// True when the X-ZB-P2P-Secret header (first occurrence) equals the secret
// byte for byte; compared in time that depends on the length only.
bool authorized(const Server& srv, const HttpRequest& req);

}  // namespace zb

#endif  // ZB_NODE_CONTROL_API_H_
