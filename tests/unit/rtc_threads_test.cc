// The two threading pieces under the stack: the network loop and the
// per-connection executor.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "base/sync.h"
#include "rtc/event_loop.h"
#include "rtc/serial_executor.h"

namespace zb::rtc {
namespace {

using namespace std::chrono_literals;

SteadyTime soon() { return std::chrono::steady_clock::now() + 10s; }

TEST(RtcEventLoop, CallRunsOnTheLoopAndInlineFromIt) {
  EventLoop loop;
  bool onLoop = false;
  bool nested = false;
  loop.call([&] {
    onLoop = loop.onLoopThread();
    // A call from the loop thread itself must not wait for the loop.
    loop.call([&] { nested = true; });
  });
  EXPECT_TRUE(onLoop);
  EXPECT_TRUE(nested);
  EXPECT_FALSE(loop.onLoopThread());
}

TEST(RtcEventLoop, PostNeverRunsInline) {
  EventLoop loop;
  std::vector<int> order;
  loop.call([&] {
    loop.post([&] { order.push_back(2); });
    order.push_back(1);
  });
  loop.call([] {});  // posted after the task above, so runs after it
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(RtcEventLoop, CancelledAndRearmedTimersFireOnlyTheLastArming) {
  EventLoop loop;
  auto fired = std::make_shared<Mailbox<int>>();
  std::unique_ptr<EventLoop::Timer> timer;
  loop.call([&] {
    timer = std::make_unique<EventLoop::Timer>(loop);
    timer->start(1ms, [fired] { fired->put(1); });
    timer->cancel();
    timer->start(5ms, [fired] { fired->put(2); });
    timer->start(10ms, [fired] { fired->put(3); });
  });
  ASSERT_EQ(waitAny({fired.get()}, soon()), 0);
  EXPECT_EQ(fired->peek(), 3);
  loop.call([&] { timer.reset(); });
}

TEST(RtcSerialExecutor, RunsTasksInOrderOneAtATime) {
  SerialExecutor exec;
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  auto done = std::make_shared<Signal>();
  for (int i = 0; i < 100; ++i) {
    exec.post([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      {
        std::lock_guard<std::mutex> g(mu);
        order.push_back(i);
      }
      running.fetch_sub(1);
    });
  }
  exec.post([done] { done->raise(); });
  ASSERT_TRUE(done->wait(soon()));
  EXPECT_FALSE(overlapped);
  std::lock_guard<std::mutex> g(mu);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

// The owner of an executor can go away from inside one of its tasks (the
// last reference to a connection dropped in a callback): the tasks queued
// behind still run.
TEST(RtcSerialExecutor, OutlivesAnOwnerReleasedInsideItsOwnTask) {
  struct Owner {
    SerialExecutor exec;
  };
  auto owner = std::make_shared<Owner>();
  auto ran = std::make_shared<Signal>();
  SerialExecutor& exec = owner->exec;
  exec.post([o = owner]() mutable { o.reset(); });
  exec.post([ran] { ran->raise(); });
  owner.reset();  // whichever thread lets go last destroys the owner
  EXPECT_TRUE(ran->wait(soon()));
}

// Runs of deferred tasks, woken as the caller is told to, mixed with plain
// posts that wake on their own (and so settle any wake owed): every task
// runs, in order, and a run that begins after the thread went back to
// sleep is not left waiting for a wake nobody was asked for.
TEST(RtcSerialExecutor, DeferredTasksRunInOrderOnceWoken) {
  SerialExecutor exec;
  std::vector<int> order;  // the executor's alone until done is raised
  auto done = std::make_shared<Signal>();
  int next = 0;
  for (int run = 0; run < 30; ++run) {
    bool wake = false;
    for (int i = 0; i < run % 5 + 1; ++i) {
      wake = exec.postDeferred([&order, n = next++] { order.push_back(n); }) || wake;
      if (run % 3 == 0 && i == 1) exec.post([&order, n = next++] { order.push_back(n); });
    }
    if (wake) exec.wake();
    if (run % 4 == 0) {
      auto drained = std::make_shared<Signal>();
      exec.post([drained] { drained->raise(); });
      ASSERT_TRUE(drained->wait(soon()));  // the thread may now be asleep
    }
  }
  if (exec.postDeferred([done] { done->raise(); })) exec.wake();
  ASSERT_TRUE(done->wait(soon()));
  ASSERT_EQ(order.size(), static_cast<std::size_t>(next));
  for (int i = 0; i < next; ++i) EXPECT_EQ(order[i], i);
}

TEST(RtcSerialExecutor, DropsTasksPostedAfterFinish) {
  SerialExecutor exec;
  exec.finish();
  auto token = std::make_shared<int>(0);
  exec.post([token] {});
  EXPECT_EQ(token.use_count(), 1);  // the task was let go, not queued
}

}  // namespace
}  // namespace zb::rtc
