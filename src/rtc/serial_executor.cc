/*
 * Runs posted functions one after another on a detached thread. That thread and the executor share
 * State, so the thread can drain the queue after the executor is gone. Its loop ends once finish()
 * has been called and the queue is empty.
 */
#include "rtc/serial_executor.h"

#include <thread>

#include "platform/thread_name.h"

namespace zb::rtc {

SerialExecutor::SerialExecutor() : state_(std::make_shared<State>()) {
  std::thread(&SerialExecutor::run, state_).detach();
}

SerialExecutor::~SerialExecutor() { finish(); }

void SerialExecutor::post(std::function<void()> fn) {
  {
    MutexLock g(state_->mu);
    if (state_->finishing) return;
    state_->queue.push_back(std::move(fn));
    // The signal below also covers tasks deferred earlier, so the next postDeferred() has to ask
    // for a wake of its own.
    state_->wakeOwed = false;
  }
  state_->cv.signal();
}

bool SerialExecutor::postDeferred(std::function<void()> fn) {
  MutexLock g(state_->mu);
  if (state_->finishing) return false;
  state_->queue.push_back(std::move(fn));
  if (state_->wakeOwed) return false;
  state_->wakeOwed = true;
  return true;
}

void SerialExecutor::wake() {
  {
    MutexLock g(state_->mu);
    state_->wakeOwed = false;
  }
  state_->cv.signal();
}

void SerialExecutor::finish() {
  {
    MutexLock g(state_->mu);
    state_->finishing = true;
  }
  // A thread waiting on an empty queue would otherwise not see the flag.
  state_->cv.signal();
}

bool SerialExecutor::State::next(std::function<void()>& fn) {
  MutexLock g(mu);
  while (queue.empty() && !finishing) cv.wait(mu);
  if (queue.empty()) return false;
  fn = std::move(queue.front());
  queue.pop_front();
  return true;
}

void SerialExecutor::run(std::shared_ptr<State> s) {
  platform::nameThisThread("rtc-callbacks");
  std::function<void()> fn;
  while (s->next(fn)) {
    fn();
    // Destroy the task, and whatever it captured, before taking the lock: a
    // captured owner may be released here and run its destructor.
    fn = nullptr;
  }
}

}  // namespace zb::rtc
