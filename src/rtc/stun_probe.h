// Asks several STUN servers at once which of them answers first.
//
// libnice gathers server-reflexive candidates from one STUN server per
// agent. Given several, the ICE transport probes them all with binding
// requests of its own, in parallel, and hands libnice the first that
// answers: a dead server costs nothing while another works, and two
// working ones still give one candidate. The probe only learns which server
// is alive; libnice then asks that one from its own sockets, whose mapping
// is the one that counts.
//
// Requests are RFC 5389 binding requests, sent to every server at once and
// again on a doubling schedule; an answer is a binding success response
// with the transaction id of one of them.
//
// Threads: create, destroy and run on the network loop thread; the result
// arrives there. The owner may destroy the probe from the result callback.
#ifndef ZB_RTC_STUN_PROBE_H_
#define ZB_RTC_STUN_PROBE_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "rtc/event_loop.h"
#include "rtc/ice_server.h"

typedef struct _GSocket GSocket;
typedef struct _GSocketAddress GSocketAddress;
typedef struct _GSource GSource;

namespace zb::rtc {

class StunProbe {
 public:
  // The index of the first server that answered, or nothing when none did
  // within `patience` (or none could be asked at all).
  using Done = std::function<void(std::optional<std::size_t> answered)>;

  static std::unique_ptr<StunProbe> start(EventLoop& loop, const std::vector<StunEndpoint>& servers,
                                          std::chrono::milliseconds patience, Done done);
  ~StunProbe();
  StunProbe(const StunProbe&) = delete;
  StunProbe& operator=(const StunProbe&) = delete;

  // A binding request with this transaction id (RFC 5389: type, length 0,
  // magic cookie, 12 bytes of id).
  static std::array<std::uint8_t, 20> request(const std::array<std::uint8_t, 12>& transaction);
  // Whether a datagram is a binding success response to that transaction.
  static bool answers(const std::uint8_t* data, std::size_t len, const std::array<std::uint8_t, 12>& transaction);

 private:
  struct Server {
    GSocketAddress* address = nullptr;  // owned reference
    GSocket* socket = nullptr;          // one of sockets_, by address family
    std::array<std::uint8_t, 12> transaction{};
    std::size_t index = 0;  // its place in the list given to start
  };
  struct Socket {
    GSocket* socket = nullptr;  // owned reference
    GSource* source = nullptr;  // owned reference, attached
  };

  StunProbe(EventLoop& loop, Done done) : loop_(loop), timer_(loop), done_(std::move(done)) {}
  // Adds the index-th server of the list; false (and the server is not
  // asked) when it is not an IP literal or no socket can reach it.
  bool add(const StunEndpoint& ep, std::size_t index);
  GSocket* socketFor(int family);
  void sendAll();
  void tick(std::chrono::milliseconds interval);
  void readable(GSocket* socket);
  void finish(std::optional<std::size_t> answered);
  static int onReadable(GSocket* socket, unsigned condition, void* self);

  EventLoop& loop_;
  EventLoop::Timer timer_;
  std::chrono::steady_clock::time_point giveUpAt_;
  Done done_;
  std::vector<Server> servers_;
  std::vector<std::unique_ptr<Socket>> sockets_;
};

}  // namespace zb::rtc

#endif  // ZB_RTC_STUN_PROBE_H_
