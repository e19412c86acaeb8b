#include "base/sync.h"

#include <algorithm>

namespace zb {

struct Waitable::Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;  // guarded by mu
};

void Waitable::attach(Latch* l) {
  std::lock_guard<std::mutex> g(waitersMu_);
  waiters_.push_back(l);
}

void Waitable::detach(Latch* l) {
  std::lock_guard<std::mutex> g(waitersMu_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), l), waiters_.end());
}

void Waitable::wakeLocked() {
  for (Latch* l : waiters_) {
    std::lock_guard<std::mutex> lg(l->mu);
    l->fired = true;
    l->cv.notify_all();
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
      if (w->poll()) {
        result = i;
        break;
      }
      ++i;
    }
    if (result >= 0) break;
    std::unique_lock<std::mutex> lk(latch.mu);
    if (deadline) {
      if (!latch.cv.wait_until(lk, *deadline, [&] { return latch.fired; })) break;
    } else {
      latch.cv.wait(lk, [&] { return latch.fired; });
    }
    latch.fired = false;
  }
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
    if (free_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

}  // namespace zb
