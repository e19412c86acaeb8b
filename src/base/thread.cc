/*
 * Hands a task to a detached thread and turns a failed start into an error value.
 */
#include "base/thread.h"

#include <system_error>
#include <thread>

namespace zb {

Error startThread(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
  } catch (const std::system_error& e) {
    return makeError(std::string("cannot start a thread: ") + e.code().message());
  }
  return Error();
}

}  // namespace zb
