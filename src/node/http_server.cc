/*
 * Serves HTTP over blocking sockets, with one detached thread per connection. serve() accepts and
 * hands each socket to serveConnection(), which loops over the requests of a kept-alive
 * connection: read the header under a deadline, read the body, split the target, run the handler
 * under a hangupWatch, write the reply. The read buffer lives as long as the connection, since
 * bytes read past one request belong to the next. A failed read or write ends only its own
 * connection, while an accept error either is waited out or ends serve().
 */
#include "node/http_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <limits>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/format.h"
#include "node/address.h"
#include "node/router.h"

namespace zb {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Reading stops after this much body; the connection is then closed rather
// than drained, so a client cannot keep a thread busy with an endless body.
constexpr std::size_t kMaxDiscardBytes = 16 << 20;

// A synchronous stream over a socket whose reads honour an optional deadline.
class deadlineStream {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit deadlineStream(tcp::socket& s) : sock_(s) {}
  executor_type get_executor() { return sock_.get_executor(); }
  void setDeadline(std::optional<std::chrono::steady_clock::time_point> d) { deadline_ = d; }

  template <class Buffers>
  std::size_t read_some(const Buffers& b, beast::error_code& ec) {
    // With a deadline set, the blocking read starts only once the socket is readable; on a timeout
    // or a poll failure the result is 0 with ec set.
    if (deadline_ && !waitReadable(ec)) return 0;
    return sock_.read_some(b, ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& b) {
    beast::error_code ec;
    std::size_t n = read_some(b, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b, beast::error_code& ec) {
    return sock_.write_some(b, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b) {
    return sock_.write_some(b);
  }

 private:
  // True once the socket has data, an end of stream or an error to report; the read that follows
  // tells which. The time left is worked out afresh on each pass, so an interrupted poll() does
  // not extend the deadline.
  bool waitReadable(beast::error_code& ec) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{sock_.native_handle(), POLLIN, 0};
      // The cast rounds down, so one millisecond is added to keep poll() from waking just before
      // the deadline: with 5.7 ms left it gives 5, and the wait is 6.
      int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) {
        ec = beast::error_code(errno, beast::system_category());
        return false;
      }
    }
    ec = asio::error::timed_out;
    return false;
  }

  // Borrowed from serveConnection(), whose socket outlives the stream.
  tcp::socket& sock_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Raises a request's abandoned signal when the client closes its end of the
// connection while the handler runs, so that a handler waiting long (a get)
// stops waiting for nobody. Lives for the handler's run; a thread of its own
// sleeps in poll() on the socket's hang-up and on a wake-up for the end.
class hangupWatch {
 public:
  // The thread shares ownership of the signal but only borrows the socket's descriptor, so the
  // socket must stay open until the destructor has run.
  hangupWatch(int sock, std::shared_ptr<Signal> abandoned) : stop_(::eventfd(0, EFD_CLOEXEC)) {
    if (stop_ < 0) return;  // without it the request is simply never abandoned
    thread_ = std::thread([this, sock, abandoned = std::move(abandoned)] {
      pollfd p[2] = {{sock, POLLRDHUP, 0}, {stop_, POLLIN, 0}};
      for (;;) {
        int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        // poll() reports errors and full hang-ups even when not asked, so any event on the socket
        // counts. Further request bytes do not wake it, as POLLIN is not requested there.
        if (r > 0 && p[0].revents != 0) abandoned->raise();
        return;
      }
    });
  }
  ~hangupWatch() {
    if (stop_ < 0) return;
    // An eventfd takes its count as an 8-byte integer; any non-zero value makes stop_ readable and
    // ends the poll().
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof one);
    // The join comes before the close, or the thread could still be polling a descriptor number
    // that has been given to something else.
    thread_.join();
    ::close(stop_);
  }
  hangupWatch(const hangupWatch&) = delete;
  hangupWatch& operator=(const hangupWatch&) = delete;

 private:
  const int stop_;
  std::thread thread_;
};

using requestParser = http::request_parser<http::buffer_body>;

// Reads the body, keeping the first kMaxBodyBytes. False when the connection
// must be closed (read failure or a body beyond what we drain).
bool readBody(deadlineStream& stream, beast::flat_buffer& buf, requestParser& parser, httpRequest& req) {
  // One buffer per connection thread, which reads one body at a time; it keeps 64 KiB off the
  // stack.
  static thread_local char chunk[65536];
  std::size_t total = 0;
  while (!parser.is_done()) {
    // The parser lowers size to the room left in chunk, so both fields are set again before each
    // read.
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    beast::error_code ec;
    http::read(stream, buf, parser, ec);
    // need_buffer means that chunk is full, not that the read failed: its bytes are taken below
    // and the loop goes on.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return false;
    // If 1000 bytes came in, size is left at 64536 and n is 1000.
    std::size_t n = sizeof chunk - parser.get().body().size;
    total += n;
    // The body never grows past kMaxBodyBytes, so this cannot wrap. Once it reaches 0, further
    // bytes are counted and dropped.
    std::size_t room = kMaxBodyBytes - req.body.size();
    req.body.append(chunk, std::min(n, room));
    if (n > room) req.bodyCut = true;
    if (total > kMaxBodyBytes + kMaxDiscardBytes) return false;
  }
  return true;
}

// Splits the request target into path and query; false for a target that is
// neither origin-form nor absolute-form.
bool splitTarget(httpRequest& req) {
  std::string_view t = req.target;
  if (auto scheme = t.find("://"); scheme != std::string_view::npos && t[0] != '/') {
    std::size_t slash = t.find('/', scheme + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  if (t.empty() || t[0] != '/') return false;
  std::size_t q = t.find('?');
  // Without a "?", q is npos and the whole of t becomes the path.
  req.path = std::string(t.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(t.substr(q + 1));
  return true;
}

// prepare_payload() sets the length from the body even when headOnly is set, so a HEAD reply
// announces the size that a GET would have sent while only the header goes out.
bool writeResponse(deadlineStream& stream, const httpResponse& r, unsigned version, bool headOnly, bool keepAlive) {
  http::response<http::string_body> msg{static_cast<http::status>(r.status), version};
  for (const auto& [k, v] : r.headers) msg.set(k, v);
  msg.body() = r.body;
  msg.prepare_payload();
  msg.keep_alive(keepAlive);
  beast::error_code ec;
  if (headOnly) {
    http::response_serializer<http::string_body> sr{msg};
    http::write_header(stream, sr, ec);
  } else {
    http::write(stream, msg, ec);
  }
  return !ec;
}

}  // namespace

Result<std::unique_ptr<tcpListener>> tcpListener::open(const std::string& hostport) {
  auto fail = [&](const std::string& why) { return makeError(format("listen tcp %s: %s", hostport, why)); };
  Result<hostPort> hp = splitHostPort(hostport);
  if (!hp.ok()) return fail(hp.error().text());
  const std::string& port = hp->port;
  // The length and digit tests come first so that std::stoi() neither throws nor overflows;
  // "65536" passes both and is stopped by the range test.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      (!port.empty() && std::stoi(port) > 65535)) {
    return fail("invalid port");
  }
  std::unique_ptr<tcpListener> l(new tcpListener());
  tcp::resolver resolver(l->ioc_);
  beast::error_code ec;
  // An empty port becomes "0", which lets the system pick a free one; address() then reports the
  // port really bound. The passive flag makes an empty host mean all interfaces.
  auto results = resolver.resolve(hp->host, port.empty() ? "0" : port, tcp::resolver::passive, ec);
  if (ec || results.empty()) return fail(ec ? ec.message() : "no address");
  tcp::endpoint ep = results.begin()->endpoint();
  // Each step runs only if the ones before it succeeded, so ec still holds the first failure when
  // it is reported.
  l->acceptor_.open(ep.protocol(), ec);
  if (!ec) l->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) l->acceptor_.bind(ep, ec);
  if (!ec) l->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  return l;
}

std::string tcpListener::address() const {
  tcp::endpoint ep = acceptor_.local_endpoint();
  return joinHostPort(ep.address().to_string(), ep.port());
}

Error httpServer::serve(tcpListener& listener) {
  auto pause = std::chrono::milliseconds(0);
  for (;;) {
    tcp::socket sock(listener.ioc_);
    beast::error_code ec;
    listener.acceptor_.accept(sock, ec);
    if (!ec) {
      pause = std::chrono::milliseconds(0);
      // The thread owns the socket but uses this object, which must therefore outlive every
      // connection.
      std::thread([this, s = std::move(sock)]() mutable { serveConnection(std::move(s)); }).detach();
      continue;
    }
    const int e = ec.value();
    // These errors concern one connection or a shortage that may pass, so the listener is kept;
    // any other ends serve() with an error.
    bool passing = ec.category() == beast::system_category() &&
                   (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED || e == EINTR ||
                    e == EAGAIN || e == EPROTO || e == EPERM);
    if (!passing) return makeError(format("accept tcp %s: %s", listener.address(), ec.message()));
    // The waits run 5, 10, 20 and so on up to 640 ms, then stay at 1000, and a successful accept
    // starts them over. Without a pause, a lasting shortage of descriptors would make this loop
    // spin.
    pause = pause.count() == 0 ? std::chrono::milliseconds(5) : std::min(pause * 2, std::chrono::milliseconds(1000));
    errors_.print(format("http: Accept error: %s; retrying in %dms", ec.message(), pause.count()));
    std::this_thread::sleep_for(pause);
  }
}

void httpServer::serveConnection(tcp::socket sock) {
  deadlineStream stream(sock);
  beast::flat_buffer buf;
  for (;;) {
    // Set at the top of each round, so the limit also covers the idle time before the next request
    // on a kept-alive connection.
    stream.setDeadline(std::chrono::steady_clock::now() + kHeaderReadLimit);
    // A parser handles a single message, so each request gets a new one.
    requestParser parser;
    parser.header_limit(1 << 20);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // readBody() keeps what we need
    beast::error_code ec;
    http::read_header(stream, buf, parser, ec);
    if (ec == http::error::need_buffer) ec = {};  // an empty body needs no buffer
    if (ec) {
      // A malformed request gets the server's 400; a timeout or a client that
      // went away gets nothing.
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        // The reply uses version 11, HTTP/1.1, because a request that did not parse has no version
        // to rely on.
        httpResponse bad;
        plainReply(bad, 400, "400 Bad Request");
        writeResponse(stream, bad, 11, false, false);
      }
      break;
    }
    stream.setDeadline(std::nullopt);
    auto& head = parser.get();
    httpRequest req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    for (const auto& f : head) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    // Such a client may hold back its body until it sees this interim reply, so it has to go out
    // before readBody().
    if (beast::iequals(req.header("Expect"), "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, head.version()};
      http::write(stream, cont, ec);
      if (ec) break;
    }
    bool keepAlive = parser.keep_alive();
    unsigned version = head.version();
    // Body bytes left unread would be taken for the start of the next request, so the connection
    // cannot be reused.
    if (!readBody(stream, buf, parser, req)) keepAlive = false;

    httpResponse res;
    if (req.target == "*" && req.method == "OPTIONS") {
      res.status = 200;  // answered by the server itself, before any guard
    } else if (!splitTarget(req)) {
      plainReply(res, 400, "400 Bad Request");
      keepAlive = false;
    } else {
      req.abandoned = std::make_shared<Signal>();
      // The watch ends with this block, so its thread has been joined before the reply is written.
      hangupWatch watch(sock.native_handle(), req.abandoned);
      handler_(req, res);
    }
    if (!writeResponse(stream, res, version, req.method == "HEAD", keepAlive) || !keepAlive) break;
  }
  // The client may have closed first, so a failed shutdown changes nothing here.
  beast::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace zb
