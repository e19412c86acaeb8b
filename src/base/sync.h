// Small synchronisation objects: an annotated mutex with its scoped lock and
// condition variable, one-shot signal, wake-up flag, bounded queue, result
// mailbox and semaphore. Raising, setting and putting never block.
// waitAny() waits for the first of several of them, with an optional
// deadline.
//
// Every object here is safe for use from any thread. Each guards its own
// state with private mutexes that are leaves: no lock of the caller's is
// taken while they are held, so callers may hold any of their locks when
// raising or putting.
//
// A waiter that has seen the change it waited for may destroy the object at
// once (a signal on the waiter's stack, raised by another thread): the
// raiser is done with the object by the time waitAny() returns.
#ifndef ZB_BASE_SYNC_H_
#define ZB_BASE_SYNC_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

#include "base/thread_annotations.h"

namespace zb {

using SteadyTime = std::chrono::steady_clock::time_point;

// A mutex the thread-safety analysis knows: fields it guards say
// GUARDED_BY(mu), functions that expect it held say REQUIRES(mu).
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable for a Mutex the caller holds; the mutex is given up
// while waiting and held again on return.
class CondVar {
 public:
  void wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }
  // False when the deadline passed first.
  bool waitUntil(Mutex& mu, SteadyTime deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    bool woken = cv_.wait_until(lk, deadline) == std::cv_status::no_timeout;
    lk.release();
    return woken;
  }
  void signal() { cv_.notify_one(); }
  void signalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// Something waitAny() can wait for. poll() reports readiness and, for the
// consuming kinds (wake-up flag, semaphore), takes what it reports.
class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable() = default;

  // How many waitAny() calls are waiting on this object at this moment.
  std::size_t waiting() {
    MutexLock g(waitersMu_);
    return waiters_.size();
  }

 protected:
  // Subclasses make every change that may make poll() succeed through this:
  // change runs and the waiters are woken in one step under the waiters'
  // lock, so a waiter cannot see the change, return and free the object
  // while the waking still reads it. change may take the subclass's own
  // lock.
  template <typename Change>
  void changeAndWake(Change&& change) {
    MutexLock g(waitersMu_);
    change();
    wakeLocked();
  }

 private:
  friend int waitAny(std::initializer_list<Waitable*>, std::optional<SteadyTime>);
  struct Latch;
  virtual bool poll() = 0;
  void attach(Latch* l);
  void detach(Latch* l);
  void wakeLocked() REQUIRES(waitersMu_);

  Mutex waitersMu_;  // taken before a subclass's lock
  std::vector<Latch*> waiters_ GUARDED_BY(waitersMu_);
};

// Waits until one of the objects is ready and returns its index in the list,
// or -1 when the deadline passes first. When several are ready the earliest
// in the list wins.
int waitAny(std::initializer_list<Waitable*> objects, std::optional<SteadyTime> deadline = std::nullopt);

// Raised once; wakes every present and future waiter.
class Signal : public Waitable {
 public:
  void raise();
  bool raised() const { return raised_.load(std::memory_order_acquire); }
  // Waits for the signal; false when the deadline passed first.
  bool wait(std::optional<SteadyTime> deadline = std::nullopt) { return waitAny({this}, deadline) == 0; }

 private:
  bool poll() override { return raised(); }
  std::atomic<bool> raised_{false};
};

// Holds at most one pending wake-up; a waiter that sees it takes it.
class WakeFlag : public Waitable {
 public:
  void set();

 private:
  bool poll() override { return pending_.exchange(false, std::memory_order_acq_rel); }
  std::atomic<bool> pending_{false};
};

// A counting semaphore; a waiter that sees a free slot takes it.
class Semaphore : public Waitable {
 public:
  explicit Semaphore(int slots) : free_(slots) {}
  void acquire() { waitAny({this}); }
  void release();

 private:
  bool poll() override;
  std::atomic<int> free_;
};

// Gives back a slot the holder has already taken, however its scope ends.
class SlotHold {
 public:
  explicit SlotHold(Semaphore& s) : s_(s) {}
  ~SlotHold() { s_.release(); }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;

 private:
  Semaphore& s_;
};

// A FIFO queue of fixed capacity: put refuses instead of waiting when full.
// It is ready for waitAny() while it holds an item; take() then removes it.
template <typename T>
class BoundedQueue : public Waitable {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  bool put(T item) {
    bool taken = false;
    this->changeAndWake([&] {
      MutexLock g(mu_);
      if (items_.size() >= capacity_) return;
      items_.push_back(std::move(item));
      taken = true;
    });
    return taken;
  }
  std::optional<T> take() {
    MutexLock g(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  std::size_t size() const {
    MutexLock g(mu_);
    return items_.size();
  }

 private:
  bool poll() override { return size() > 0; }
  const std::size_t capacity_;
  mutable Mutex mu_;
  std::deque<T> items_ GUARDED_BY(mu_);
};

// Holds one result. The first put wins; later puts are dropped.
template <typename T>
class Mailbox : public Waitable {
 public:
  void put(T value) {
    this->changeAndWake([&] {
      MutexLock g(mu_);
      if (!value_) value_ = std::move(value);
    });
  }
  // The result once it has arrived.
  std::optional<T> peek() const {
    MutexLock g(mu_);
    return value_;
  }

 private:
  bool poll() override { return peek().has_value(); }
  mutable Mutex mu_;
  std::optional<T> value_ GUARDED_BY(mu_);
};

}  // namespace zb

#endif  // ZB_BASE_SYNC_H_
