/*
 * Implements waiting on several objects at once. waitAny attaches a latch on its own stack to each
 * object, polls them in order and sleeps until a change fires the latch. It then polls again,
 * since a firing says only that something may have changed and another waiter may have taken it.
 * Wakers hold waitersMu_ first and a latch's mutex second.
 */
#include "base/sync.h"

#include <algorithm>

namespace zb {

struct Waitable::Latch {
  Mutex mu;
  CondVar cv;
  bool fired GUARDED_BY(mu) = false;

  // Waits for a firing and takes it; false when the deadline passed first.
  bool wait(std::optional<SteadyTime> deadline) {
    MutexLock lk(mu);
    while (!fired) {
      if (!deadline) {
        cv.wait(mu);
      } else if (!cv.waitUntil(mu, *deadline) && !fired) {
        // A timeout counts only while fired is still false, so a firing that coincides with the
        // deadline is not lost.
        return false;
      }
    }
    fired = false;
    return true;
  }
};

void Waitable::attach(Latch* l) {
  MutexLock g(waitersMu_);
  waiters_.push_back(l);
}

void Waitable::detach(Latch* l) {
  MutexLock g(waitersMu_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), l), waiters_.end());
}

void Waitable::wakeLocked() {
  for (Latch* l : waiters_) {
    MutexLock lg(l->mu);
    l->fired = true;
    l->cv.signalAll();
  }
}

int waitAny(std::initializer_list<Waitable*> objects, std::optional<SteadyTime> deadline) {
  Waitable::Latch latch;
  // Attach before polling so that a change between the poll and the wait
  // still fires the latch.
  for (Waitable* w : objects) w->attach(&latch);
  int result = -1;
  for (;;) {
    int i = 0;
    for (Waitable* w : objects) {
      // A successful poll may consume, so the scan stops there and leaves later objects untouched.
      // The first scan precedes any wait, so a ready object is reported even when the deadline has
      // already passed.
      if (w->poll()) {
        result = i;
        break;
      }
      ++i;
    }
    if (result >= 0) break;
    if (!latch.wait(deadline)) break;
  }
  // Detaching takes each waitersMu_ and so waits for a waker still going through the waiters;
  // without it the latch could leave the stack while being fired.
  for (Waitable* w : objects) w->detach(&latch);
  return result;
}

void Signal::raise() {
  if (raised()) return;
  changeAndWake([this] { raised_.store(true, std::memory_order_release); });
}

void WakeFlag::set() {
  changeAndWake([this] { pending_.store(true, std::memory_order_release); });
}

void Semaphore::release() {
  changeAndWake([this] { free_.fetch_add(1, std::memory_order_acq_rel); });
}

bool Semaphore::poll() {
  int n = free_.load(std::memory_order_acquire);
  while (n > 0) {
    // A failed exchange reloads n, so the loop retries only while a slot remains and the count is
    // not taken below zero.
    if (free_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

}  // namespace zb
