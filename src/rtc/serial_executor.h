// A queue of tasks run one at a time, in order, on a thread of its own. Each
// peer connection has one: its user callbacks run there, so a callback that
// blocks (a slow disk, say) holds up only its own connection and never the
// network thread.
//
// Threads: every method from any thread, including the executor's own.
//
// Locking: State::mu guards the queue and the flags. It is a leaf: no task
// runs, and no other lock is taken, while it is held.
#ifndef ZB_RTC_SERIAL_EXECUTOR_H_
#define ZB_RTC_SERIAL_EXECUTOR_H_

#include <deque>
#include <functional>
#include <memory>

#include "base/sync.h"
#include "base/thread_annotations.h"

namespace zb::rtc {

class SerialExecutor {
 public:
  SerialExecutor();
  // Does not wait: the thread runs what is still queued and then ends. A
  // destructor that joined could stall its caller (the network thread, say)
  // behind a slow callback, or deadlock when called from a task. Queued
  // tasks own whatever they use, so nothing they touch goes away early.
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // Queues fn behind everything posted before. Dropped after finish().
  void post(std::function<void()> fn);
  // Queues fn as post() does but leaves a sleeping thread asleep, so that a
  // run of tasks posted in quick succession (the messages of one burst of
  // packets) costs it one wake-up instead of one each. True when the caller
  // must call wake() once its run is queued; false while an earlier wake()
  // is still owed, or would be pointless. A post() wakes the thread too.
  bool postDeferred(std::function<void()> fn);
  void wake();
  // Accepts no more tasks; those already queued still run.
  void finish();

 private:
  struct State {
    Mutex mu;
    CondVar cv;
    std::deque<std::function<void()>> queue GUARDED_BY(mu);
    bool finishing GUARDED_BY(mu) = false;
    bool wakeOwed GUARDED_BY(mu) = false;  // see postDeferred

    // Waits for the next task and moves it into fn; false once finishing
    // has emptied the queue.
    bool next(std::function<void()>& fn) EXCLUDES(mu);
  };
  static void run(std::shared_ptr<State> s);

  std::shared_ptr<State> state_;
};

}  // namespace zb::rtc

#endif  // ZB_RTC_SERIAL_EXECUTOR_H_
