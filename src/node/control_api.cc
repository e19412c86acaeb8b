/*
 * Puts the secret check in front of the route table. handler() fills the table once and returns a
 * closure that checks each request before routing it; gate() offers the same check on its own.
 */
#include "node/control_api.h"

#include <memory>

#include "base/crypto.h"
#include "node/api/json.h"
#include "node/api/router.h"
#include "node/link/endpoints.h"
#include "node/upload/endpoints.h"

namespace zb {

namespace {

void health(Server& srv, HttpResponse& res) {
  const auto sessions = static_cast<std::int64_t>(srv.sessions().size());
  writeJSON(res, 200, Json::object({{"sessions", sessions}, {"version", kVersion}}));
}

}  // namespace

bool authorized(const Server& srv, const HttpRequest& req) {
  std::string given = req.header("X-ZB-P2P-Secret");
  // An empty value is refused before the comparison, so it cannot match an empty configured
  // secret.
  if (given.empty()) return false;
  return constantTimeEqual(given.data(), given.size(), srv.secret.data(), srv.secret.size());
}

HttpGate gate(Server& srv) {
  return [&srv](const HttpRequest& req, HttpResponse& res) {
    if (authorized(srv, req)) return true;
    writeJSON(res, 403, errorBody("forbidden"));
    return false;
  };
}

HttpHandler handler(Server& srv) {
  // The returned closure shares ownership of the table, which therefore lives as long as any copy
  // of the handler.
  auto routes = std::make_shared<Router>();
  routes->add("GET", "/health", [&srv](HttpRequest&, HttpResponse& res) { health(srv, res); });
  sessionRoutes(srv, *routes);
  linkRoutes(srv, *routes);
  return [&srv, routes](HttpRequest& req, HttpResponse& res) {
    if (!authorized(srv, req)) {
      writeJSON(res, 403, errorBody("forbidden"));
      return;
    }
    routes->route(req, res);
  };
}

}  // namespace zb
