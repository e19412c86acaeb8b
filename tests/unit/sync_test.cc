/*
 * Exercises the waiting primitives with real threads and short deadlines. waitAny() ties them
 * together: it returns the index of a ready item, or -1 once the deadline passes.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace zb {
namespace {

using namespace std::chrono_literals;

TEST(Sync, SignalWakesPresentAndFutureWaiters) {
  Signal s;
  std::thread t([&] { EXPECT_TRUE(s.wait()); });
  // Gives the thread time to block first; the test passes in either order.
  std::this_thread::sleep_for(10ms);
  s.raise();
  t.join();
  // The deadline has already come, so only a signal that stays raised returns true.
  EXPECT_TRUE(s.wait(std::chrono::steady_clock::now()));
}

// The waiter frees each signal as soon as its wait returns, while the raiser
// may still be inside raise(). Under the address sanitizer this catches a
// raise that touches the signal after a waiter could see it raised.
TEST(Sync, WaiterMayFreeASignalOnceItSawItRaised) {
  constexpr int kRounds = 20000;
  std::atomic<Signal*> handed{nullptr};
  std::thread raiser([&] {
    for (int i = 0; i < kRounds; ++i) {
      // exchange() takes each pointer once, so no signal is raised twice.
      Signal* s;
      while ((s = handed.exchange(nullptr)) == nullptr) std::this_thread::yield();
      s->raise();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    auto s = std::make_unique<Signal>();
    handed.store(s.get());
    ASSERT_TRUE(s->wait(std::chrono::steady_clock::now() + 10s));
  }
  raiser.join();
}

TEST(Sync, WaitAnyTimesOutAndPrefersEarliestReady) {
  Signal a, b;
  EXPECT_EQ(waitAny({&a, &b}, std::chrono::steady_clock::now() + 20ms), -1);
  b.raise();
  EXPECT_EQ(waitAny({&a, &b}), 1);
  a.raise();
  // Position decides, not time: b was raised first, but a stands earlier.
  EXPECT_EQ(waitAny({&a, &b}), 0);
}

TEST(Sync, WakeFlagHoldsOnePendingWakeUp) {
  WakeFlag f;
  f.set();
  f.set();
  // Uses up the wake-up, and both set() calls with it.
  EXPECT_EQ(waitAny({&f}, std::chrono::steady_clock::now()), 0);
  EXPECT_EQ(waitAny({&f}, std::chrono::steady_clock::now() + 10ms), -1);
}

TEST(Sync, SemaphoreAdmitsItsSlots) {
  Semaphore sem(2);
  sem.acquire();
  sem.acquire();
  EXPECT_EQ(waitAny({&sem}, std::chrono::steady_clock::now() + 10ms), -1);
  // A wait that timed out has left the list too.
  EXPECT_EQ(sem.waiting(), 0u);
  std::thread t([&] { sem.acquire(); });
  while (sem.waiting() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(sem.waiting(), 1u);
  // The slot passes to t, so both are taken again.
  sem.release();
  t.join();
  EXPECT_EQ(sem.waiting(), 0u) << "a waiter that got its slot is gone from the list";
  EXPECT_EQ(waitAny({&sem}, std::chrono::steady_clock::now()), -1);
}

TEST(Sync, BoundedQueueRefusesWhenFull) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.put(1));
  EXPECT_TRUE(q.put(2));
  // Returns at once, and 3 never enters the queue.
  EXPECT_FALSE(q.put(3));
  EXPECT_EQ(q.take(), 1);
  EXPECT_EQ(q.take(), 2);
  EXPECT_EQ(q.take(), std::nullopt);
}

TEST(Sync, MailboxKeepsTheFirstResult) {
  Mailbox<int> m;
  std::thread t([&] { m.put(7); });
  EXPECT_EQ(waitAny({&m}), 0);
  t.join();
  m.put(8);
  // The wait left 7 in place, and the later 8 was dropped.
  EXPECT_EQ(m.peek(), 7);
}

}  // namespace
}  // namespace zb
