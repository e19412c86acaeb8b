#include "rtc/event_loop.h"

#include <glib.h>

#include "base/sync.h"
#include "platform/thread_name.h"

namespace zb::rtc {

// A source that is ready while the wake handle is set, and then clears it
// and schedules the drain. Written by hand because GLib's ready-made fd
// source exists on Unix only, while a GPollFD takes either system's handle.
struct EventLoop::WakeSource {
  GSource source;  // first: GLib allocates and frees the whole struct
  GPollFD poll;
  EventLoop* loop;

  static gboolean check(GSource* s) {
    return (reinterpret_cast<WakeSource*>(s)->poll.revents & G_IO_IN) != 0;
  }
  static gboolean dispatch(GSource* s, GSourceFunc, gpointer) {
    EventLoop* loop = reinterpret_cast<WakeSource*>(s)->loop;
    loop->wake_.clear();
    loop->scheduleDrain();
    return G_SOURCE_CONTINUE;
  }
};

GSource* EventLoop::newWakeSource(EventLoop* loop) {
  if (!loop->wake_.valid()) return nullptr;
  static GSourceFuncs funcs = {nullptr, &WakeSource::check, &WakeSource::dispatch, nullptr, nullptr, nullptr};
  GSource* s = g_source_new(&funcs, sizeof(WakeSource));
  auto* w = reinterpret_cast<WakeSource*>(s);
  w->poll.fd = static_cast<decltype(w->poll.fd)>(loop->wake_.pollable());
  w->poll.events = G_IO_IN;
  w->poll.revents = 0;
  w->loop = loop;
  g_source_add_poll(s, &w->poll);
  return s;
}

EventLoop::EventLoop()
    : ctx_(g_main_context_new()), mainLoop_(g_main_loop_new(ctx_, FALSE)), wakeSource_(newWakeSource(this)) {
  if (wakeSource_ != nullptr) g_source_attach(wakeSource_, ctx_);
  thread_ = std::thread([this] {
    platform::nameThisThread("rtc-network");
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
  }
  g_main_loop_unref(mainLoop_);
  g_main_context_unref(ctx_);
}

bool EventLoop::onLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

void EventLoop::post(std::function<void()> fn) {
  {
    MutexLock g(mu_);
    tasks_.push_back(std::move(fn));
    if (drainPosted_) return;
    drainPosted_ = true;
  }
  // Without a wake handle (none to spare when the loop was made) other
  // threads attach the drain themselves: GLib allows that and wakes the loop.
  if (onLoopThread() || wakeSource_ == nullptr) {
    scheduleDrain();
    return;
  }
  wake_.set();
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
    MutexLock g(loop->mu_);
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
