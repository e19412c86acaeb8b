// The node record: one per process, created at start-up before any other
// thread runs and alive until the process exits. Every part of the node
// reaches it by reference.
//
// Threads and locks:
// - The fixed fields (storageDir through gatherWait, maxLinks, linkIdle,
//   diskSlots, clock) are written by the constructor only and read freely.
// - mu, the server lock, guards the session and link registries and nothing
//   else. Lock order: a link's send lock, then mu, then a session or link
//   lock.
// - outMu, the event-stream lock, guards out. It is a leaf: emit() is never
//   called with any other node lock held.
// - log serialises its own lines.
#ifndef ZB_NODE_SERVER_H_
#define ZB_NODE_SERVER_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/format.h"
#include "base/sync.h"
#include "node/event_stream.h"
#include "rtc/api.h"

namespace zb {

inline constexpr const char* kVersion = "0.3.0";

class Session;
class Link;

class Server {
 public:
  // Event lines go to outFd, log lines to logFd.
  Server(std::string storageDir, std::string secret, int outFd, int logFd, const Clock& clock);

  // Writes one event line in one write. Any thread; never with a node lock
  // held.
  void emit(const Event& e);

  // Writes one diagnostic log line. Any thread.
  template <typename... A>
  void logf(std::string_view fmt, const A&... args) {
    log.print(format(fmt, args...));
  }

  const std::string storageDir;
  const std::string secret;
  const std::int64_t maxChunk = 9437184;
  const int maxSessions = 16;
  const int maxInFlight = 8;
  const std::chrono::nanoseconds allowWait = std::chrono::seconds(15);
  const std::chrono::nanoseconds idleTimeout = std::chrono::seconds(120);
  const std::chrono::nanoseconds gatherWait = std::chrono::seconds(3);
  rtc::Api api;  // factory of every peer connection

  std::mutex mu;                                             // the server lock
  std::map<std::string, std::shared_ptr<Session>> sessions;  // guarded by mu
  std::map<std::string, std::shared_ptr<Link>> links;        // guarded by mu

  const int maxLinks = 16;
  const std::chrono::nanoseconds linkIdle = std::chrono::seconds(300);
  Semaphore diskSlots{2};

  std::mutex outMu;  // the event-stream lock; guards out
  FlushWriter out;
  LineLogger log;

  const Clock& clock;
};

std::unique_ptr<Server> newServer(std::string storageDir, std::string secret, int outFd, int logFd,
                                  const Clock& clock);

}  // namespace zb

#endif  // ZB_NODE_SERVER_H_
