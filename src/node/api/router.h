// Dispatch of control-API requests by method and path. A pattern is a method
// and a path whose segments match literally (with regard to case) or, for
// "{name}", capture exactly one non-empty segment, percent-decoded. A GET
// pattern also answers HEAD. Patterns must not overlap.
//
// Build the table once, before serving; afterwards route() is read-only and
// safe from any thread.
#ifndef ZB_NODE_API_ROUTER_H_
#define ZB_NODE_API_ROUTER_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/api/http_types.h"

namespace zb {

class Router {
 public:
  void add(std::string method, std::string_view pattern, HttpHandler h);

  // Runs the matching handler, or answers 301 (path not in clean form), 404
  // (no pattern has this path) or 405 (only other methods have it, with a
  // sorted Allow header that lists HEAD wherever GET is).
  void route(HttpRequest& req, HttpResponse& res) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" captures
    HttpHandler handler;
  };
  std::vector<Route> routes_;
};

// The clean form of a path: one slash between segments, no "." or ".."
// segments, a leading slash, and a trailing slash kept when the path had one.
std::string cleanPath(std::string_view path);

// Percent-decodes s; nullopt for a malformed escape.
std::optional<std::string> percentDecode(std::string_view s);

// A plain-text reply of the HTTP server's own (404, 405, 301, 400).
void plainReply(HttpResponse& res, int status, std::string_view text);

}  // namespace zb

#endif  // ZB_NODE_API_ROUTER_H_
