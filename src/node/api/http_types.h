// The control API's view of one HTTP exchange, independent of the HTTP
// library: what a handler reads and what it writes.
#ifndef ZB_NODE_API_HTTP_TYPES_H_
#define ZB_NODE_API_HTTP_TYPES_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sync.h"

namespace zb {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // raw (still percent-encoded) path
  std::string query;   // without the "?"
  // Header fields in arrival order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // The first bytes of the body, at most the body limit; bodyCut is set when
  // the body went on beyond it.
  std::string body;
  bool bodyCut = false;
  // Path values captured by the route pattern, percent-decoded.
  std::map<std::string, std::string> pathValues;
  // Raised when the client goes away while the handler still runs. Only
  // handlers that wait long look at it.
  std::shared_ptr<Signal> abandoned;

  // The value of the first field with this name (compared without regard to
  // case), or empty.
  std::string header(std::string_view name) const;
  std::string pathValue(const std::string& key) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Sets a header, replacing any earlier value of that name.
  void setHeader(std::string_view name, std::string value);
};

using HttpHandler = std::function<void(HttpRequest&, HttpResponse&)>;

// Sees a request as soon as its header is in, before any of its body is
// read (the body is still empty). true lets the request go on
// to the body and the handler; false sends the response the gate wrote and
// closes the connection, the body unread.
using HttpGate = std::function<bool(const HttpRequest&, HttpResponse&)>;

// Body limit of every request the node reads.
constexpr std::size_t kMaxBodyBytes = 1048576;

}  // namespace zb

#endif  // ZB_NODE_API_HTTP_TYPES_H_
