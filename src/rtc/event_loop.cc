#include "rtc/event_loop.h"

#include <glib-unix.h>
#include <glib.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/sync.h"

namespace zb::rtc {

EventLoop::EventLoop()
    : ctx_(g_main_context_new()),
      mainLoop_(g_main_loop_new(ctx_, FALSE)),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      wakeSource_(wakeFd_ >= 0 ? g_unix_fd_source_new(wakeFd_, G_IO_IN) : nullptr) {
  if (wakeSource_ != nullptr) {
    g_source_set_callback(wakeSource_, G_SOURCE_FUNC(&EventLoop::wake), this, nullptr);
    g_source_attach(wakeSource_, ctx_);
  }
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "rtc-network");
    g_main_context_push_thread_default(ctx_);
    g_main_loop_run(mainLoop_);
    g_main_context_pop_thread_default(ctx_);
  });
}

EventLoop::~EventLoop() {
  // Quitting from a posted task guarantees the loop is running when quit
  // arrives; a bare g_main_loop_quit before run() starts would be lost.
  post([this] { g_main_loop_quit(mainLoop_); });
  thread_.join();
  if (wakeSource_ != nullptr) {
    g_source_destroy(wakeSource_);
    g_source_unref(wakeSource_);
    close(wakeFd_);
  }
  g_main_loop_unref(mainLoop_);
  g_main_context_unref(ctx_);
}

bool EventLoop::onLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

void EventLoop::post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> g(mu_);
    tasks_.push_back(std::move(fn));
    if (drainPosted_) return;
    drainPosted_ = true;
  }
  // Without an eventfd (no descriptor to spare when the loop was made) other
  // threads attach the drain themselves: GLib allows that and wakes the loop.
  if (onLoopThread() || wakeSource_ == nullptr) {
    scheduleDrain();
    return;
  }
  std::uint64_t one = 1;
  // Cannot fail short of a full counter, which a pending wake-up prevents.
  (void)!write(wakeFd_, &one, sizeof one);
}

int EventLoop::wake(int fd, unsigned, void* self) {
  std::uint64_t count;
  (void)!read(fd, &count, sizeof count);
  static_cast<EventLoop*>(self)->scheduleDrain();
  return G_SOURCE_CONTINUE;
}

void EventLoop::scheduleDrain() {
  // An idle source attached now runs after the sources already ready, so
  // what a task posts for "after the current work" (a batch of datagrams,
  // say) waits for that work.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &EventLoop::drain, this, nullptr);
  g_source_attach(source, ctx_);
  g_source_unref(source);
}

int EventLoop::drain(void* self) {
  auto* loop = static_cast<EventLoop*>(self);
  // Only the tasks queued so far: those they post wait for the next round,
  // so network events get their turn in between.
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> g(loop->mu_);
    batch.swap(loop->tasks_);
    loop->drainPosted_ = false;
  }
  for (auto& task : batch) {
    task();
    task = nullptr;  // release what it captured now, not after the batch
  }
  return G_SOURCE_REMOVE;
}

void EventLoop::call(const std::function<void()>& fn) {
  if (onLoopThread()) {
    fn();
    return;
  }
  Signal done;
  post([&] {
    fn();
    done.raise();
  });
  done.wait();
}

void EventLoop::Timer::start(std::chrono::milliseconds delay, std::function<void()> fn) {
  cancel();
  fn_ = std::move(fn);
  source_ = g_timeout_source_new(static_cast<guint>(delay.count()));
  g_source_set_callback(source_, &Timer::fire, this, nullptr);
  g_source_attach(source_, loop_.context());
}

void EventLoop::Timer::cancel() {
  if (source_ == nullptr) return;
  g_source_destroy(source_);
  g_source_unref(source_);
  source_ = nullptr;
}

int EventLoop::Timer::fire(void* self) {
  auto* t = static_cast<Timer*>(self);
  // Detach first: the callback may rearm or destroy this timer.
  g_source_unref(t->source_);
  t->source_ = nullptr;
  std::function<void()> fn = std::move(t->fn_);
  fn();
  return G_SOURCE_REMOVE;
}

}  // namespace zb::rtc
