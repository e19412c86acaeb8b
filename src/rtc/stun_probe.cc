/*
 * Finds out which of several STUN servers answers first. start() gives each usable server a
 * transaction id and a UDP socket shared per address family, sends a binding request to all, and
 * repeats on a timer with doubling waits. Replies arrive through readable(), which matches them to
 * a server; a match, or the deadline in tick(), leads to finish(), which calls the callback at
 * most once.
 */
#include "rtc/stun_probe.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstring>

#include "base/crypto.h"

namespace zb::rtc {

namespace {

constexpr std::uint8_t kMagicCookie[4] = {0x21, 0x12, 0xA4, 0x42};
// The first repeat of the requests; each later one waits twice as long.
constexpr std::chrono::milliseconds kFirstRepeat(100);

}  // namespace

std::unique_ptr<StunProbe> StunProbe::start(EventLoop& loop, const std::vector<StunEndpoint>& servers,
                                            std::chrono::milliseconds patience, Done done) {
  std::unique_ptr<StunProbe> p(new StunProbe(loop, std::move(done)));
  // The index passed on is the place in the caller's list, so it stays right when add() leaves out
  // an unusable server.
  for (std::size_t i = 0; i < servers.size(); ++i) p->add(servers[i], i);
  p->giveUpAt_ = std::chrono::steady_clock::now() + patience;
  StunProbe* raw = p.get();
  if (p->servers_.empty()) {
    // Reported from the loop, never from inside start().
    p->timer_.start(std::chrono::milliseconds(0), [raw] { raw->finish(std::nullopt); });
    return p;
  }
  p->sendAll();
  p->timer_.start(kFirstRepeat, [raw] { raw->tick(2 * kFirstRepeat); });
  return p;
}

StunProbe::~StunProbe() {
  for (const auto& s : sockets_) {
    // Detaches the source from the loop so that onReadable is not called with a dead probe; unref
    // only gives up our reference.
    g_source_destroy(s->source);
    g_source_unref(s->source);
    g_object_unref(s->socket);
  }
  for (const Server& s : servers_) g_object_unref(s.address);
}

std::array<std::uint8_t, 20> StunProbe::request(const std::array<std::uint8_t, 12>& transaction) {
  std::array<std::uint8_t, 20> r = {0x00, 0x01, 0x00, 0x00};  // binding request, no attributes
  std::memcpy(r.data() + 4, kMagicCookie, 4);
  std::memcpy(r.data() + 8, transaction.data(), transaction.size());
  return r;
}

bool StunProbe::answers(const std::uint8_t* data, std::size_t len, const std::array<std::uint8_t, 12>& transaction) {
  if (len < 20 || data[0] != 0x01 || data[1] != 0x01) return false;  // binding success response
  std::size_t attributes = static_cast<std::size_t>(data[2] << 8 | data[3]);
  // The stated attribute length must fit in what arrived: 12 bytes of attributes need at least 32.
  return 20 + attributes <= len && std::memcmp(data + 4, kMagicCookie, 4) == 0 &&
         std::memcmp(data + 8, transaction.data(), transaction.size()) == 0;
}

bool StunProbe::add(const StunEndpoint& ep, std::size_t index) {
  GSocketAddress* address = g_inet_socket_address_new_from_string(ep.host.c_str(), ep.port);
  if (address == nullptr) return false;
  GSocket* socket = socketFor(g_socket_address_get_family(address));
  Server s;
  s.address = address;
  s.socket = socket;
  s.index = index;
  // A true result from randomBytes means failure. Until push_back below, address has to be
  // released here; after it, the destructor does that.
  if (socket == nullptr || randomBytes(s.transaction.data(), s.transaction.size())) {
    g_object_unref(address);
    return false;
  }
  servers_.push_back(s);
  return true;
}

GSocket* StunProbe::socketFor(int family) {
  for (const auto& s : sockets_) {
    if (g_socket_get_family(s->socket) == family) return s->socket;
  }
  auto f = static_cast<GSocketFamily>(family);
  GSocket* socket = g_socket_new(f, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
  if (socket == nullptr) return nullptr;
  GInetAddress* any = g_inet_address_new_any(f);
  GSocketAddress* local = g_inet_socket_address_new(any, 0);
  bool bound = g_socket_bind(socket, local, FALSE, nullptr);
  g_object_unref(local);
  g_object_unref(any);
  if (!bound) {
    g_object_unref(socket);
    return nullptr;
  }
  // readable() reads until an error, so a blocking socket would hang the loop there.
  g_socket_set_blocking(socket, FALSE);
  auto s = std::make_unique<Socket>();
  s->socket = socket;
  s->source = g_socket_create_source(socket, G_IO_IN, nullptr);
  g_source_set_callback(s->source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&onReadable)),
                        this, nullptr);
  g_source_attach(s->source, loop_.context());
  sockets_.push_back(std::move(s));
  return socket;
}

void StunProbe::sendAll() {
  // A server we cannot even send to is one that does not answer.
  for (const Server& s : servers_) {
    // Repeats carry the same transaction id, so a late reply to an earlier request still counts.
    std::array<std::uint8_t, 20> r = request(s.transaction);
    g_socket_send_to(s.socket, s.address, reinterpret_cast<const gchar*>(r.data()), r.size(), nullptr, nullptr);
  }
}

void StunProbe::tick(std::chrono::milliseconds interval) {
  auto now = std::chrono::steady_clock::now();
  if (now >= giveUpAt_) {
    finish(std::nullopt);
    return;
  }
  sendAll();
  // With 500 ms of patience, requests go out at about 0, 100 and 300 ms; the next wait is cut from
  // 400 to 200 and tick() gives up at 500. Rounding up keeps the timer from being set just short
  // of the deadline.
  auto wait = std::min(interval, std::chrono::ceil<std::chrono::milliseconds>(giveUpAt_ - now));
  timer_.start(wait, [this, interval] { tick(2 * interval); });
}

int StunProbe::onReadable(GSocket* socket, unsigned, void* self) {
  static_cast<StunProbe*>(self)->readable(socket);
  return G_SOURCE_CONTINUE;
}

void StunProbe::readable(GSocket* socket) {
  std::uint8_t buf[1500];
  for (;;) {
    gssize n = g_socket_receive_from(socket, nullptr, reinterpret_cast<gchar*>(buf), sizeof buf, nullptr, nullptr);
    if (n < 0) return;
    for (const Server& s : servers_) {
      if (s.socket == socket && answers(buf, static_cast<std::size_t>(n), s.transaction)) {
        finish(s.index);
        // Return at once: the callback may have destroyed this probe.
        return;
      }
    }
  }
}

void StunProbe::finish(std::optional<std::size_t> answered) {
  timer_.cancel();
  Done done = std::move(done_);
  // A later reply can still reach finish(); the cleared callback makes that call report nothing.
  done_ = nullptr;
  // Last: the owner may destroy this probe from inside.
  if (done) done(answered);
}

}  // namespace zb::rtc
