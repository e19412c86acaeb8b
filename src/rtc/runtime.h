// The process-wide half of the stack: the network thread every connection
// shares. It starts on first use and lives until the process exits; it is
// never torn down because detached callback threads may still post to it
// while static destructors run.
#ifndef ZB_RTC_RUNTIME_H_
#define ZB_RTC_RUNTIME_H_

#include "rtc/event_loop.h"

namespace zb::rtc {

// The loop of this process, started on the first call. Safe from any thread.
EventLoop& networkLoop();

}  // namespace zb::rtc

#endif  // ZB_RTC_RUNTIME_H_
