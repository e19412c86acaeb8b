// Starting tasks on threads of their own without exceptions. std::thread
// reports a system that has no thread to give by throwing, which on a
// callback thread of the WebRTC stack or on a connection thread would end
// the process; here it is an error value, and the caller settles the work
// it meant to hand over.
#ifndef ZB_BASE_THREAD_H_
#define ZB_BASE_THREAD_H_

#include <functional>

#include "base/error.h"

namespace zb {

// Runs fn on a new detached thread. On failure fn has not run and has been
// destroyed (with whatever it captured). Any thread may call it.
Error startThread(std::function<void()> fn);

}  // namespace zb

#endif  // ZB_BASE_THREAD_H_
