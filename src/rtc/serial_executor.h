// A queue of tasks run one at a time, in order, on a thread of its own. Each
// peer connection has one: its user callbacks run there, so a callback that
// blocks (a slow disk, say) holds up only its own connection and never the
// network thread.
//
// Threads: post() and finish() from any thread, including the executor's
// own. mu_ guards queue_ and finishing_; it is a leaf lock.
#ifndef ZB_RTC_SERIAL_EXECUTOR_H_
#define ZB_RTC_SERIAL_EXECUTOR_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace zb::rtc {

class SerialExecutor {
 public:
  SerialExecutor();
  // Runs what is still queued, then joins. When the last reference to the
  // owner drops inside one of its own tasks the thread cannot join itself;
  // it is detached and ends once the queue is empty.
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // Queues fn behind everything posted before. Dropped after finish().
  void post(std::function<void()> fn);
  // Accepts no more tasks; those already queued still run.
  void finish();
  bool onExecutorThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;  // guarded by mu
    bool finishing = false;                   // guarded by mu
  };
  static void run(std::shared_ptr<State> s);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace zb::rtc

#endif  // ZB_RTC_SERIAL_EXECUTOR_H_
