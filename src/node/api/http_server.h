// The control API's HTTP/1.1 server: a loopback TCP listener and one thread
// per accepted connection, which reads requests in turn (keep-alive), hands
// each to the handler and writes its reply.
//
// The gate sees every request once its header is in; a request it refuses
// is answered and the connection closed without reading the body, so a
// client the gate does not know can make the server hold no more than one
// header. The one request answered without the gate, OPTIONS *, ends its
// connection the same way.
//
// Time limits: reading a request header (including the wait for the next
// request on a kept-alive connection) may take at most kHeaderReadLimit;
// then the connection is dropped without a reply. The whole body must
// arrive within kBodyReadLimit of the end of its header. Handlers and writes
// have no limit. Only the first kMaxBodyBytes of a body are kept for the
// handler. A request whose body ends early or late (the client stopped
// sending, or broke the chunked framing) is answered 400, its connection
// closed, and never reaches the handler.
//
// Memory: each connection may hold kConnectionRequestBytes of header and as
// much of body on its own; beyond that, headers draw on one pool of
// kHeaderPoolBytes and bodies on another of kBodyPoolBytes, shared by all
// connections (request_memory.h). A request that needs more than its pool
// has left is answered 503 and its connection closed. Headers and bodies
// have pools of their own so that clients the gate refuses, which can only
// send headers, never take memory from the bodies of admitted requests.
//
// Bounds: at most kMaxConnections connections are served at once. While
// that many are open the server accepts no more; further clients wait in
// the listener's queue (their header time starts when they are accepted)
// and the log says so, at most once per kLimitReportGap. A connection whose
// thread cannot be started is closed without a reply and accepting pauses
// briefly, as after a passing accept failure. Whatever a handler or the
// HTTP library throws ends that connection only.
#ifndef ZB_NODE_API_HTTP_SERVER_H_
#define ZB_NODE_API_HTTP_SERVER_H_

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "base/sync.h"
#include "node/api/http_types.h"
#include "node/api/request_memory.h"
#include "node/event_stream.h"

namespace zb {

constexpr std::chrono::seconds kHeaderReadLimit{10};
constexpr std::chrono::seconds kBodyReadLimit{10};
constexpr std::size_t kConnectionRequestBytes = 16 << 10;
constexpr std::size_t kHeaderPoolBytes = 32 << 20;
constexpr std::size_t kBodyPoolBytes = 32 << 20;
constexpr int kMaxConnections = 256;
constexpr std::chrono::seconds kLimitReportGap{10};

class TcpListener {
 public:
  // Listens on "host:port"; the host is resolved, port 0 picks a free port.
  static Result<std::unique_ptr<TcpListener>> open(const std::string& hostport);

  // The address actually bound, as "host:port" (IPv6 hosts in brackets).
  std::string address() const;

 private:
  friend class HttpServer;
  TcpListener() : acceptor_(ioc_) {}
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

namespace platform {
class HangupWatch;
}  // namespace platform

class HttpServer {
 public:
  // errors receives the server's own reports (retried accept failures, the
  // connection limit, connections that could not be served).
  HttpServer(HttpGate gate, HttpHandler handler, LineLogger& errors);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts until a lasting accept failure, which it returns. Passing
  // failures (out of descriptors, aborted connections, no thread for a
  // connection) are retried after a short, growing pause. Call once; the
  // server must outlive every connection it started.
  Error serve(TcpListener& listener);

 private:
  // Waits for a free connection slot, reporting the limit when it has to.
  void takeSlot();
  void serveConnection(boost::asio::ip::tcp::socket sock);
  void exchange(boost::asio::ip::tcp::socket& sock);

  const HttpGate gate_;
  const HttpHandler handler_;
  LineLogger& errors_;
  RequestMemory headerPool_{kHeaderPoolBytes};
  RequestMemory bodyPool_{kBodyPoolBytes};
  Semaphore slots_{kMaxConnections};
  std::chrono::steady_clock::time_point lastLimitReport_;  // accept loop only
  std::unique_ptr<platform::HangupWatch> hangups_;  // abandons requests whose client went away
};

}  // namespace zb

#endif  // ZB_NODE_API_HTTP_SERVER_H_
