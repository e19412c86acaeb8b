// The network thread: one GLib main loop on a thread of its own. Every ICE
// agent, DTLS session and SCTP association of the process lives on it, so
// the protocol layers below the public objects need no locks of their own.
//
// Threads: post() and call() may be used from any thread. Timer objects are
// created, rearmed and destroyed on the loop thread only, because GLib may be
// dispatching their callback at the moment another thread would free it.
// Other threads do not call into GLib: a post from them sets a wake handle
// (platform/wake_handle.h) that the loop watches, and the loop thread does
// the rest. (GLib's own locks are invisible to ThreadSanitizer, which
// reported sources attached from other threads as races.) Only if no wake
// handle could be made do they attach the loop's drain themselves, which
// GLib permits.
//
// Locking: mu_ guards tasks_ and drainPosted_. It is a leaf: no task runs,
// and no other lock is taken, while it is held.
#ifndef ZB_RTC_EVENT_LOOP_H_
#define ZB_RTC_EVENT_LOOP_H_

#include <chrono>
#include <deque>
#include <functional>
#include <thread>

#include "base/sync.h"
#include "base/thread_annotations.h"
#include "platform/wake_handle.h"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GSource GSource;

namespace zb::rtc {

class EventLoop {
 public:
  EventLoop();  // starts the thread
  ~EventLoop();  // stops and joins it; must not run on the loop thread
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  GMainContext* context() const { return ctx_; }
  bool onLoopThread() const;

  // Queues fn to run on the loop thread; never runs it inline, so a caller
  // deep inside a library callback cannot re-enter that library.
  void post(std::function<void()> fn) EXCLUDES(mu_);

  // Runs fn on the loop thread and waits for it; inline when already there.
  void call(const std::function<void()>& fn);

  // A one-shot timer on the loop. Destroying or rearming it cancels what was
  // pending.
  class Timer {
   public:
    explicit Timer(EventLoop& loop) : loop_(loop) {}
    ~Timer() { cancel(); }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void start(std::chrono::milliseconds delay, std::function<void()> fn);
    void cancel();

   private:
    static int fire(void* self);
    EventLoop& loop_;
    GSource* source_ = nullptr;
    std::function<void()> fn_;
  };

 private:
  struct WakeSource;
  static int drain(void* self);
  static GSource* newWakeSource(EventLoop* loop);
  void scheduleDrain();  // loop thread, or any when there is no wakeSource_

  GMainContext* ctx_;
  GMainLoop* mainLoop_;
  platform::WakeHandle wake_;  // set by posts from other threads
  GSource* const wakeSource_;  // watches wake_; null when it could not be made
  std::thread thread_;
  Mutex mu_;
  // Tasks travel through this queue rather than as GLib source data: one
  // wake-up serves a whole batch, and the hand-over between threads is a
  // plain mutex that tools like ThreadSanitizer can follow.
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  bool drainPosted_ GUARDED_BY(mu_) = false;
};

}  // namespace zb::rtc

#endif  // ZB_RTC_EVENT_LOOP_H_
