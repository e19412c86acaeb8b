// The node record: one per process, created at start-up before any other
// thread runs and alive until the process exits. Every part of the node
// reaches it by reference. It holds the configuration, the registries of
// upload sessions and peer links, and the two outputs.
//
// Threads and locks:
// - The fixed fields (storageDir through gatherWait, maxLinks, linkIdle,
//   diskSlots, clock) are written by the constructor only and read freely.
// - The registries guard themselves (registry.h), each with a lock of its
//   own: taken before a session's or link's own locks, never together with
//   a link's send lock.
// - The event-stream lock guards the event stream. It is a leaf: emit() is
//   never called with any other node lock held.
// - The diagnostic log serialises its own lines.
#ifndef ZB_NODE_SERVER_H_
#define ZB_NODE_SERVER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/format.h"
#include "base/sync.h"
#include "node/event_stream.h"
#include "node/registry.h"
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
  void emit(const Event& e) EXCLUDES(outMu_);

  // Writes one diagnostic log line. Any thread.
  template <typename... A>
  void logf(std::string_view fmt, const A&... args) {
    log_.print(format(fmt, args...));
  }
  void logLine(std::string_view line) { log_.print(line); }

  Registry<Session>& sessions() { return sessions_; }
  Registry<Link>& links() { return links_; }

  const std::string storageDir;
  const std::string secret;
  const std::int64_t maxChunk = 9437184;
  const int maxSessions = 16;
  const int maxInFlight = 8;
  const std::chrono::nanoseconds allowWait = std::chrono::seconds(15);
  const std::chrono::nanoseconds idleTimeout = std::chrono::seconds(120);
  const std::chrono::nanoseconds gatherWait = std::chrono::seconds(3);
  rtc::Api api;  // factory of every peer connection

  const int maxLinks = 16;
  const std::chrono::nanoseconds linkIdle = std::chrono::seconds(300);
  Semaphore diskSlots{2};

  const Clock& clock;

 private:
  Registry<Session> sessions_{"session", maxSessions};
  Registry<Link> links_{"link", maxLinks};

  Mutex outMu_;  // the event-stream lock
  FlushWriter out_ GUARDED_BY(outMu_);
  LineLogger log_;
};

std::unique_ptr<Server> newServer(std::string storageDir, std::string secret, int outFd, int logFd,
                                  const Clock& clock);

}  // namespace zb

#endif  // ZB_NODE_SERVER_H_
