/*
 * Takes due sessions and links out of their registries at a steady beat and closes each one taken;
 * raising stop ends the wait between sweeps.
 */
#include "node/janitor.h"

#include "node/link/link.h"
#include "node/upload/session.h"

namespace zb {

void sweep(Server& srv) {
  auto sessionDue = [&](Session& s) { return srv.clock.wallNow() > s.expires || s.idleFor() > srv.idleTimeout; };
  for (auto& s : srv.sessions().takeIf(sessionDue)) s->close("expired or idle");
  auto linkDue = [&](Link& l) { return l.idleFor() > srv.linkIdle; };
  for (auto& l : srv.links().takeIf(linkDue)) l->close("idle");
}

void janitor(Server& srv, Signal& stop, std::chrono::nanoseconds period) {
  auto next = std::chrono::steady_clock::now() + period;
  while (!stop.wait(next)) {
    sweep(srv);
    next += period;
    // A sweep that outlasted periods leaves one tick waiting, not several.
    auto now = std::chrono::steady_clock::now();
    // With a 10 s period, a sweep running from 10 to 35 moves next from 20 to 35.
    if (next < now) next = now;
  }
}

}  // namespace zb
