// held_retry.h with Windows' own codes for a file another program holds,
// and a real pause. For the Windows files of the platform layer only.
#ifndef ZB_PLATFORM_HELD_RETRY_WINDOWS_H_
#define ZB_PLATFORM_HELD_RETRY_WINDOWS_H_

#include <functional>

namespace zb::platform {

// A sharing or lock violation, or access denied: what a scanner, indexer or
// sync client holding the file (or a file pending deletion) gives.
bool heldByOthers(int code);

// retryWhileHeld with heldByOthers, sleeping on the calling thread.
int retryWhileHeldByOthers(const std::function<int()>& attempt);

}  // namespace zb::platform

#endif  // ZB_PLATFORM_HELD_RETRY_WINDOWS_H_
