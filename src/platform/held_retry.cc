/*
 * Tries once, then again after each pause while held() accepts the code: nine pauses, so at most
 * ten attempts.
 */
#include "platform/held_retry.h"

namespace zb::platform {

int retryWhileHeld(const std::function<int()>& attempt, const std::function<bool(int)>& held,
                   const std::function<void(std::chrono::milliseconds)>& pause) {
  int code = attempt();
  for (std::chrono::milliseconds wait : kHeldPauses) {
    if (code == 0 || !held(code)) return code;
    pause(wait);
    code = attempt();
  }
  return code;
}

}  // namespace zb::platform
