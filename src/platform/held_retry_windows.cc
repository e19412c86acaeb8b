/*
 * Plugs Windows error codes and Sleep into the shared retry loop; a file denied by its permissions
 * also waits out all 2130 ms before failing.
 */
#include "platform/held_retry_windows.h"

#include <windows.h>

#include "platform/held_retry.h"

namespace zb::platform {

bool heldByOthers(int code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_ACCESS_DENIED;
}

int retryWhileHeldByOthers(const std::function<int()>& attempt) {
  return retryWhileHeld(attempt, heldByOthers,
                        [](std::chrono::milliseconds wait) { Sleep(static_cast<DWORD>(wait.count())); });
}

}  // namespace zb::platform
