#include "node/control_api.h"

#include <memory>

#include "base/crypto.h"
#include "node/api_json.h"
#include "node/link_endpoints.h"
#include "node/router.h"
#include "node/session_endpoints.h"

namespace zb {

namespace {

void health(server& srv, httpResponse& res) {
  std::int64_t sessions = 0;
  {
    std::lock_guard<std::mutex> g(srv.mu);
    sessions = static_cast<std::int64_t>(srv.sessions.size());
  }
  writeJSON(res, 200, Json::object({{"sessions", sessions}, {"version", kVersion}}));
}

}  // namespace

bool authorized(const server& srv, const httpRequest& req) {
  std::string given = req.header("X-ZB-P2P-Secret");
  if (given.empty()) return false;
  return constantTimeEqual(given.data(), given.size(), srv.secret.data(), srv.secret.size());
}

httpHandler handler(server& srv) {
  auto routes = std::make_shared<router>();
  routes->add("GET", "/health", [&srv](httpRequest&, httpResponse& res) { health(srv, res); });
  sessionRoutes(srv, *routes);
  linkRoutes(srv, *routes);
  return [&srv, routes](httpRequest& req, httpResponse& res) {
    if (!authorized(srv, req)) {
      writeJSON(res, 403, errorBody("forbidden"));
      return;
    }
    routes->route(req, res);
  };
}

}  // namespace zb
