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
    std::lock_guard<std::mutex> g(state_->mu);
    if (state_->finishing) return;
    state_->queue.push_back(std::move(fn));
    state_->wakeOwed = false;
  }
  state_->cv.notify_one();
}

bool SerialExecutor::postDeferred(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(state_->mu);
  if (state_->finishing) return false;
  state_->queue.push_back(std::move(fn));
  if (state_->wakeOwed) return false;
  state_->wakeOwed = true;
  return true;
}

void SerialExecutor::wake() {
  {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->wakeOwed = false;
  }
  state_->cv.notify_one();
}

void SerialExecutor::finish() {
  {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->finishing = true;
  }
  state_->cv.notify_one();
}

void SerialExecutor::run(std::shared_ptr<State> s) {
  platform::nameThisThread("rtc-callbacks");
  std::unique_lock<std::mutex> lk(s->mu);
  for (;;) {
    s->cv.wait(lk, [&] { return !s->queue.empty() || s->finishing; });
    if (s->queue.empty()) return;
    std::function<void()> fn = std::move(s->queue.front());
    s->queue.pop_front();
    lk.unlock();
    fn();
    // Destroy the task, and whatever it captured, before taking the lock: a
    // captured owner may be released here and run its destructor.
    fn = nullptr;
    lk.lock();
  }
}

}  // namespace zb::rtc
