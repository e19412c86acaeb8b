// Retrying a file operation while someone else holds the file.
//
// On Windows a file that another program has open (a virus scanner, the
// search indexer, a backup or sync client looking at a fresh file) cannot be
// renamed over, removed or opened until that program lets go, usually
// within a fraction of a second. Such failures are worth waiting out; every
// other failure is final at once. The schedule rises from 10 ms and gives up
// after about two seconds in all, so a file held for good still fails in
// time for a peer that waits for the answer.
//
// The logic is the same on every system; only Windows calls it. Any thread
// may call it; it keeps no state and waits on the calling thread.
#ifndef ZB_PLATFORM_HELD_RETRY_H_
#define ZB_PLATFORM_HELD_RETRY_H_

#include <chrono>
#include <functional>

namespace zb::platform {

// The pauses between attempts, in order; their sum is the longest wait.
inline constexpr std::chrono::milliseconds kHeldPauses[] = {
    std::chrono::milliseconds(10),  std::chrono::milliseconds(20),  std::chrono::milliseconds(40),
    std::chrono::milliseconds(80),  std::chrono::milliseconds(160), std::chrono::milliseconds(320),
    std::chrono::milliseconds(500), std::chrono::milliseconds(500), std::chrono::milliseconds(500)};

// Runs attempt, which returns 0 on success or a system error code, until it
// succeeds, fails with a code that held() does not accept, or the pauses are
// used up. Returns the last attempt's code. pause waits for the given time.
int retryWhileHeld(const std::function<int()>& attempt, const std::function<bool(int)>& held,
                   const std::function<void(std::chrono::milliseconds)>& pause);

}  // namespace zb::platform

#endif  // ZB_PLATFORM_HELD_RETRY_H_
