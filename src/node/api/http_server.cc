#include "node/api/http_server.h"

#include <limits>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/format.h"
#include "base/thread.h"
#include "node/api/address.h"
#include "node/api/router.h"
#include "platform/hangup_watch.h"
#include "platform/net.h"

namespace zb {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Reading stops after this much body; the connection is then closed rather
// than drained, so a client cannot keep a thread busy with an endless body.
constexpr std::size_t kMaxDiscardBytes = 16 << 20;

// A header beyond the connection's own bytes grows its buffer by this much
// at a time, each step paid for in the header pool.
constexpr std::size_t kHeaderStep = 64 << 10;
// A header is held three times while its request is read: in the read
// buffer, in the parser's fields and in our HttpRequest.
constexpr std::size_t kHeaderCopies = 3;

// A synchronous stream over a socket whose reads honour an optional deadline.
class DeadlineStream {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit DeadlineStream(tcp::socket& s) : sock_(s) {}
  executor_type get_executor() { return sock_.get_executor(); }
  void setDeadline(std::optional<std::chrono::steady_clock::time_point> d) { deadline_ = d; }

  template <class Buffers>
  std::size_t read_some(const Buffers& b, beast::error_code& ec) {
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
  bool waitReadable(beast::error_code& ec) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    Result<bool> ready = platform::waitReadable(static_cast<std::intptr_t>(sock_.native_handle()), left);
    if (ready.ok() && *ready) return true;
    ec = ready.ok() ? beast::error_code(asio::error::timed_out)
                    : boost::system::errc::make_error_code(boost::system::errc::io_error);
    return false;
  }

  tcp::socket& sock_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace

namespace {

// Raises a request's abandoned signal when the client closes its end of the
// connection while the handler runs, so that a handler waiting long (a get)
// stops waiting for nobody.
class WatchedRequest {
 public:
  WatchedRequest(platform::HangupWatch& w, std::intptr_t sock, std::shared_ptr<Signal> abandoned)
      : watch_(w), sock_(sock), id_(w.add(sock, std::move(abandoned))) {}
  ~WatchedRequest() { watch_.remove(sock_, id_); }
  WatchedRequest(const WatchedRequest&) = delete;
  WatchedRequest& operator=(const WatchedRequest&) = delete;

 private:
  platform::HangupWatch& watch_;
  const std::intptr_t sock_;
  const std::uint64_t id_;
};

using RequestParser = http::request_parser<http::buffer_body>;

// Reads a header, growing the buffer past the connection's own bytes as
// long as the header pool pays for it. Fails with buffer_overflow when the
// pool is short.
beast::error_code readHeader(DeadlineStream& stream, beast::flat_buffer& buf, RequestParser& parser,
                             PoolShare& share) {
  for (;;) {
    beast::error_code ec;
    http::read_header(stream, buf, parser, ec);
    if (ec != http::error::buffer_overflow) return ec;
    if (!share.grow(kHeaderCopies * kHeaderStep)) return ec;
    buf.max_size(buf.max_size() + kHeaderStep);
  }
}

enum class BodyRead {
  complete,
  tooLong,   // beyond what we drain: answered from the part kept, then closed
  broken,    // the client went away, was too slow or broke the framing: not a request
  noMemory,  // the body pool could not hold what is kept
};

// Makes room in req.body for n more bytes, the part beyond the connection's
// own bytes paid for in the body pool before it is allocated.
bool roomForBody(HttpRequest& req, std::size_t n, PoolShare& share) {
  const std::size_t need = req.body.size() + n;
  if (need <= req.body.capacity()) return true;
  const std::size_t capacity = std::max(need, std::min(2 * req.body.capacity(), kMaxBodyBytes));
  if (capacity > kConnectionRequestBytes && capacity - kConnectionRequestBytes > share.held() &&
      !share.grow(capacity - kConnectionRequestBytes - share.held())) {
    return false;
  }
  req.body.reserve(capacity);
  return true;
}

// Reads the body, keeping the first kMaxBodyBytes.
BodyRead readBody(DeadlineStream& stream, beast::flat_buffer& buf, RequestParser& parser, HttpRequest& req,
                  PoolShare& share) {
  static thread_local char chunk[65536];
  std::size_t total = 0;
  while (!parser.is_done()) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    beast::error_code ec;
    http::read(stream, buf, parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return BodyRead::broken;
    std::size_t n = sizeof chunk - parser.get().body().size;
    total += n;
    std::size_t keep = std::min(n, kMaxBodyBytes - req.body.size());
    if (!roomForBody(req, keep, share)) return BodyRead::noMemory;
    req.body.append(chunk, keep);
    if (n > keep) req.bodyCut = true;
    if (total > kMaxBodyBytes + kMaxDiscardBytes) return BodyRead::tooLong;
  }
  return BodyRead::complete;
}

// Splits the request target into path and query; false for a target that is
// neither origin-form nor absolute-form.
bool splitTarget(HttpRequest& req) {
  std::string_view t = req.target;
  if (auto scheme = t.find("://"); scheme != std::string_view::npos && t[0] != '/') {
    std::size_t slash = t.find('/', scheme + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  if (t.empty() || t[0] != '/') return false;
  std::size_t q = t.find('?');
  req.path = std::string(t.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(t.substr(q + 1));
  return true;
}

bool writeResponse(DeadlineStream& stream, const HttpResponse& r, unsigned version, bool headOnly, bool keepAlive) {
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

Result<std::unique_ptr<TcpListener>> TcpListener::open(const std::string& hostport) {
  auto fail = [&](const std::string& why) { return makeError(format("listen tcp %s: %s", hostport, why)); };
  Result<HostPort> hp = splitHostPort(hostport);
  if (!hp.ok()) return fail(hp.error().text());
  const std::string& port = hp->port;
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      (!port.empty() && std::stoi(port) > 65535)) {
    return fail("invalid port");
  }
  std::unique_ptr<TcpListener> l(new TcpListener());
  tcp::resolver resolver(l->ioc_);
  beast::error_code ec;
  auto results = resolver.resolve(hp->host, port.empty() ? "0" : port, tcp::resolver::passive, ec);
  if (ec || results.empty()) return fail(ec ? ec.message() : "no address");
  tcp::endpoint ep = results.begin()->endpoint();
  l->acceptor_.open(ep.protocol(), ec);
  if (!ec && platform::listenerReusesAddress()) l->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) l->acceptor_.bind(ep, ec);
  if (!ec) l->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  return l;
}

std::string TcpListener::address() const {
  tcp::endpoint ep = acceptor_.local_endpoint();
  return joinHostPort(ep.address().to_string(), ep.port());
}

HttpServer::HttpServer(HttpGate gate, HttpHandler handler, LineLogger& errors)
    : gate_(std::move(gate)),
      handler_(std::move(handler)),
      errors_(errors),
      hangups_(std::make_unique<platform::HangupWatch>()) {}

HttpServer::~HttpServer() = default;

void HttpServer::takeSlot() {
  if (waitAny({&slots_}, std::chrono::steady_clock::now()) == 0) return;
  auto now = std::chrono::steady_clock::now();
  if (lastLimitReport_ == std::chrono::steady_clock::time_point() || now - lastLimitReport_ >= kLimitReportGap) {
    lastLimitReport_ = now;
    errors_.print(format("http: %d connections open; further ones wait until one ends", kMaxConnections));
  }
  slots_.acquire();
}

Error HttpServer::serve(TcpListener& listener) {
  if (Error e = hangups_->start()) return e;
  auto pause = std::chrono::milliseconds(0);
  auto backOff = [&pause, this](const std::string& what) {
    pause = pause.count() == 0 ? std::chrono::milliseconds(5) : std::min(pause * 2, std::chrono::milliseconds(1000));
    errors_.print(format("http: %s; retrying in %dms", what, pause.count()));
    std::this_thread::sleep_for(pause);
  };
  for (;;) {
    takeSlot();
    tcp::socket sock(listener.ioc_);
    beast::error_code ec;
    listener.acceptor_.accept(sock, ec);
    if (!ec) {
      // On failure the task, and with it the socket, is gone: the client
      // sees its connection closed.
      Error e = startThread([this, s = std::make_shared<tcp::socket>(std::move(sock))] {
        serveConnection(std::move(*s));
      });
      if (e) {
        slots_.release();
        backOff(format("Serve error: %v", e));
      } else {
        pause = std::chrono::milliseconds(0);
      }
      continue;
    }
    slots_.release();
    // Compared as portable conditions: Windows reports these with codes
    // of its own.
    const auto c = ec.default_error_condition();
    namespace errc = boost::system::errc;
    // A client that reset its connection before we took it is one of them
    // on Windows (WSAECONNRESET); Linux drops such a connection unseen.
    bool passing = c == errc::too_many_files_open || c == errc::too_many_files_open_in_system ||
                   c == errc::no_buffer_space || c == errc::not_enough_memory || c == errc::connection_aborted ||
                   c == errc::connection_reset || c == errc::interrupted ||
                   c == errc::resource_unavailable_try_again || c == errc::protocol_error ||
                   c == errc::operation_not_permitted;
    if (!passing) return makeError(format("accept tcp %s: %s", listener.address(), ec.message()));
    backOff(format("Accept error: %s", ec.message()));
  }
}

void HttpServer::serveConnection(tcp::socket sock) {
  SlotHold slot(slots_);
  try {
    exchange(sock);
  } catch (const std::exception& e) {
    errors_.print(format("http: connection dropped: %s", e.what()));
  } catch (...) {
    errors_.print("http: connection dropped");
  }
  beast::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
}

void HttpServer::exchange(tcp::socket& sock) {
  DeadlineStream stream(sock);
  beast::flat_buffer buf(kConnectionRequestBytes);
  PoolShare headerShare(headerPool_);
  PoolShare bodyShare(bodyPool_);
  for (;;) {
    // What the last request drew goes back to the pools, save what still
    // covers bytes of the next one read ahead into the buffer.
    buf.shrink_to_fit();
    const std::size_t bufferBytes = std::max(kConnectionRequestBytes, buf.size());
    buf.max_size(bufferBytes);
    headerShare.shrinkTo(kHeaderCopies * (bufferBytes - kConnectionRequestBytes));
    bodyShare.shrinkTo(0);

    stream.setDeadline(std::chrono::steady_clock::now() + kHeaderReadLimit);
    RequestParser parser;
    parser.header_limit(1 << 20);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // readBody() keeps what we need
    beast::error_code ec = readHeader(stream, buf, parser, headerShare);
    if (ec == http::error::need_buffer) ec = {};  // an empty body needs no buffer
    if (ec) {
      // A malformed request gets the server's 400, one the header pool
      // cannot hold a 503; a timeout or a client that went away gets nothing.
      HttpResponse bad;
      if (ec == http::error::buffer_overflow) {
        plainReply(bad, 503, "503 Service Unavailable");
        writeResponse(stream, bad, 11, false, false);
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        plainReply(bad, 400, "400 Bad Request");
        writeResponse(stream, bad, 11, false, false);
      }
      break;
    }
    stream.setDeadline(std::chrono::steady_clock::now() + kBodyReadLimit);
    auto& head = parser.get();
    HttpRequest req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    for (const auto& f : head) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    bool keepAlive = parser.keep_alive();
    unsigned version = head.version();

    HttpResponse res;
    if (req.target == "*" && req.method == "OPTIONS") {
      // Answered by the server itself, before any gate, and then the
      // connection ends, body unread: kept alive, it would let a client the
      // gate never saw hold one of the server's connections for good, a
      // request every few seconds, or a pipeline of them whose replies it
      // never reads.
      res.status = 200;
      writeResponse(stream, res, version, false, false);
      break;
    }
    if (!splitTarget(req)) {
      // Malformed whatever the gate would say: the server's own 400.
      plainReply(res, 400, "400 Bad Request");
      writeResponse(stream, res, version, false, false);
      break;
    }
    if (!gate_(req, res)) {
      writeResponse(stream, res, version, req.method == "HEAD", false);
      break;
    }
    if (beast::iequals(req.header("Expect"), "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, version};
      http::write(stream, cont, ec);
      if (ec) break;
    }
    BodyRead body = readBody(stream, buf, parser, req, bodyShare);
    if (body != BodyRead::complete) keepAlive = false;

    if (body == BodyRead::broken) {
      // Half a request must not act: a link or session made from a body cut
      // short would wait for a caller who is gone.
      plainReply(res, 400, "400 Bad Request");
    } else if (body == BodyRead::noMemory) {
      plainReply(res, 503, "503 Service Unavailable");
    } else {
      req.abandoned = std::make_shared<Signal>();
      WatchedRequest watch(*hangups_, static_cast<std::intptr_t>(sock.native_handle()), req.abandoned);
      handler_(req, res);
    }
    if (!writeResponse(stream, res, version, req.method == "HEAD", keepAlive) || !keepAlive) break;
  }
}

}  // namespace zb
