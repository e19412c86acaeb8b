#include "node/janitor.h"

#include <vector>

#include "node/link/link.h"
#include "node/upload/session.h"

namespace zb {

namespace {

void closeDueSessions(Server& srv) {
  std::vector<std::shared_ptr<Session>> due;
  {
    std::lock_guard<std::mutex> g(srv.mu);
    for (auto it = srv.sessions.begin(); it != srv.sessions.end();) {
      const Session& s = *it->second;
      bool expired = srv.clock.wallNow() > s.expires;
      if (expired || it->second->idleFor() > srv.idleTimeout) {
        due.push_back(std::move(it->second));
        it = srv.sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : due) s->close("expired or idle");
}

}  // namespace

void sweep(Server& srv) {
  closeDueSessions(srv);
  closeIdleLinks(srv);
}

void janitor(Server& srv, Signal& stop, std::chrono::nanoseconds period) {
  auto next = std::chrono::steady_clock::now() + period;
  while (!stop.wait(next)) {
    sweep(srv);
    next += period;
    // A sweep that outlasted periods leaves one tick waiting, not several.
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
  }
}

}  // namespace zb
