// Notices that the peer of a connected TCP socket has closed its end or
// reset the connection while nobody reads from the socket: the HTTP
// server's way of learning that the client of a long request has gone.
// One thread watches every socket added, so a burst of requests does not
// need a second thread each.
//
// Linux (hangup_watch_linux.cc) asks epoll for EPOLLRDHUP. Windows
// (hangup_watch_windows.cc) has no such event and reports a peer's close
// only as readability, so the watch polls (WSAPoll, and again every 100 ms
// for sockets added meanwhile) and peeks at a readable socket: no bytes, or
// a reset, is a hang-up. Bytes waiting (a client that sent its next request
// ahead) end that socket's watch there without a report, since a later
// hang-up could no longer be told apart from them.
//
// Threads: add() and remove() from any thread; the signal is raised on the
// watch's own thread.
//
// Locking: one lock inside guards the table of watched sockets. It is a
// leaf among the project's locks; only a Signal's own lock may be taken
// under it (Windows raises the signal while holding it).
#ifndef ZB_PLATFORM_HANGUP_WATCH_H_
#define ZB_PLATFORM_HANGUP_WATCH_H_

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/sync.h"

namespace zb::platform {

class HangupWatch {
 public:
  HangupWatch();
  ~HangupWatch();  // stops and joins the thread
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  // Starts the watching thread; add() watches nothing before.
  Error start();

  // Raises gone, at most once, when the peer of sock (the system's socket
  // handle) hangs up before remove(). Returns the watch's id, or 0 when
  // sock cannot be watched (gone is then never raised).
  std::uint64_t add(std::intptr_t sock, std::shared_ptr<Signal> gone);

  // Ends the watch; call before sock is closed. An id of 0 is ignored.
  void remove(std::intptr_t sock, std::uint64_t id);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zb::platform

#endif  // ZB_PLATFORM_HANGUP_WATCH_H_
