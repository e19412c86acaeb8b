// Small synchronisation objects: one-shot signal, wake-up flag, bounded
// queue, result mailbox and semaphore. Raising, setting and putting never
// block. waitAny() waits for the first of several of them, with an optional
// deadline.
//
// Every object here is safe for use from any thread. Each guards its own
// state with a private mutex that is a leaf: no other lock is taken while it
// is held, so callers may hold any of their locks when raising or putting.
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

namespace zb {

using SteadyTime = std::chrono::steady_clock::time_point;

// Something waitAny() can wait for. poll() reports readiness and, for the
// consuming kinds (wake-up flag, semaphore), takes what it reports.
class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable() = default;

 protected:
  // Subclasses call this after a change that may make poll() succeed.
  void wakeWaiters();

 private:
  friend int waitAny(std::initializer_list<Waitable*>, std::optional<SteadyTime>);
  struct Latch;
  virtual bool poll() = 0;
  void attach(Latch* l);
  void detach(Latch* l);

  std::mutex waitersMu_;  // guards waiters_
  std::vector<Latch*> waiters_;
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

// A FIFO queue of fixed capacity: put refuses instead of waiting when full.
// It is ready for waitAny() while it holds an item; take() then removes it.
template <typename T>
class BoundedQueue : public Waitable {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  bool put(T item) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    wakeWaiters();
    return true;
  }
  std::optional<T> take() {
    std::lock_guard<std::mutex> g(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> g(mu_);
    return items_.size();
  }

 private:
  bool poll() override { return size() > 0; }
  const std::size_t capacity_;
  mutable std::mutex mu_;  // guards items_
  std::deque<T> items_;
};

// Holds one result. The first put wins; later puts are dropped.
template <typename T>
class Mailbox : public Waitable {
 public:
  void put(T value) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (value_) return;
      value_ = std::move(value);
    }
    wakeWaiters();
  }
  // The result once it has arrived.
  std::optional<T> peek() const {
    std::lock_guard<std::mutex> g(mu_);
    return value_;
  }

 private:
  bool poll() override { return peek().has_value(); }
  mutable std::mutex mu_;  // guards value_
  std::optional<T> value_;
};

}  // namespace zb

#endif  // ZB_BASE_SYNC_H_
