// A wake-up that any thread can set and a poll loop can wait for along with
// its sockets: an eventfd on Linux (wake_handle_linux.cc), a manual-reset
// event object on Windows (wake_handle_windows.cc). pollable() is what each
// system's GLib takes as GPollFD.fd: the descriptor, or the event's HANDLE.
//
// Threads: set() from any thread; clear() from the thread that waits.
#ifndef ZB_PLATFORM_WAKE_HANDLE_H_
#define ZB_PLATFORM_WAKE_HANDLE_H_

#include <cstdint>

namespace zb::platform {

class WakeHandle {
 public:
  WakeHandle();
  ~WakeHandle();
  WakeHandle(const WakeHandle&) = delete;
  WakeHandle& operator=(const WakeHandle&) = delete;

  // False when the system had no handle to spare; nothing else works then.
  bool valid() const { return h_ != -1; }
  std::int64_t pollable() const { return h_; }

  // Makes the handle readable until clear(). Setting it again before the
  // clear does nothing more.
  void set();
  // Makes it wait again. Call before handling what the wake-up announced,
  // so that a set() during the handling wakes the loop once more.
  void clear();

 private:
  std::int64_t h_;
};

}  // namespace zb::platform

#endif  // ZB_PLATFORM_WAKE_HANDLE_H_
