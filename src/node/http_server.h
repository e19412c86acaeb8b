// The control API's HTTP/1.1 server: a loopback TCP listener and one thread
// per accepted connection, which reads requests in turn (keep-alive), hands
// each to the handler and writes its reply.
//
// Time limits: reading a request header (including the wait for the next
// request on a kept-alive connection) may take at most 10 s; then the
// connection is dropped without a reply. Bodies, handlers and writes have no
// limit. Only the first kMaxBodyBytes of a body are kept for the handler.
#ifndef ZB_NODE_HTTP_SERVER_H_
#define ZB_NODE_HTTP_SERVER_H_

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "node/event_stream.h"
#include "node/http_types.h"

namespace zb {

constexpr std::chrono::seconds kHeaderReadLimit{10};

class tcpListener {
 public:
  // Listens on "host:port"; the host is resolved, port 0 picks a free port.
  static Result<std::unique_ptr<tcpListener>> open(const std::string& hostport);

  // The address actually bound, as "host:port" (IPv6 hosts in brackets).
  std::string address() const;

 private:
  friend class httpServer;
  tcpListener() : acceptor_(ioc_) {}
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

class httpServer {
 public:
  // errors receives the server's own reports (retried accept failures).
  httpServer(httpHandler handler, lineLogger& errors) : handler_(std::move(handler)), errors_(errors) {}

  // Accepts until a lasting accept failure, which it returns. Passing
  // failures (out of descriptors, aborted connections) are retried after a
  // short, growing pause.
  Error serve(tcpListener& listener);

 private:
  void serveConnection(boost::asio::ip::tcp::socket sock);

  const httpHandler handler_;
  lineLogger& errors_;
};

}  // namespace zb

#endif  // ZB_NODE_HTTP_SERVER_H_
