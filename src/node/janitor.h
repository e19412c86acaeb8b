// The node's only periodic activity: every period it closes the upload
// sessions that have expired or been idle for more than idleTimeout, and the
// links idle for more than linkIdle.
//
// Runs on a task of its own. Holds a registry's lock only while it takes the
// due entries out (reading each one's idle time under it, per the lock
// order), never while closing them.
#ifndef ZB_NODE_JANITOR_H_
#define ZB_NODE_JANITOR_H_

#include <chrono>

#include "base/sync.h"
#include "node/server.h"

namespace zb {

// Sweeps every period, the first time one period after the start; ticks do
// not pile up behind a slow sweep. Returns when stop is raised.
void janitor(Server& srv, Signal& stop, std::chrono::nanoseconds period);

// One sweep, reading the server's clock.
void sweep(Server& srv);

}  // namespace zb

#endif  // ZB_NODE_JANITOR_H_
