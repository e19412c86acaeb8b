/*
 * Keeps one thread asleep in epoll_wait until a watched peer hangs up, then raises the Signal
 * stored for that socket. add() files the Signal under a new id and gives epoll the same id as
 * event data, which the thread looks up again under the lock. The destructor stops the thread
 * through the same epoll set, by way of an eventfd. start() has to come before add(), which
 * otherwise has no epoll to register with and returns 0.
 */
#include "platform/hangup_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/sync.h"
#include "base/thread_annotations.h"
#include "platform/os_error.h"

namespace zb::platform {

namespace {

// lastId is raised before use, so real ids begin at 1 and 0 stays free for the eventfd and for
// add()'s failure.
constexpr std::uint64_t kStopId = 0;

}  // namespace

struct HangupWatch::State {
  int epoll = -1;
  int stop = -1;  // an eventfd: written once to end the thread
  std::thread thread;
  Mutex mu;
  std::uint64_t lastId GUARDED_BY(mu) = kStopId;
  std::unordered_map<std::uint64_t, std::shared_ptr<Signal>> watched GUARDED_BY(mu);

  void run() EXCLUDES(mu);
};

HangupWatch::HangupWatch() : state_(std::make_unique<State>()) {}

HangupWatch::~HangupWatch() {
  State& s = *state_;
  if (s.thread.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(s.stop, &one, sizeof one);
    // The thread still uses both descriptors, so they are closed only after the join.
    s.thread.join();
  }
  if (s.stop >= 0) ::close(s.stop);
  if (s.epoll >= 0) ::close(s.epoll);
}

Error HangupWatch::start() {
  State& s = *state_;
  s.epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (s.epoll < 0) return wrapError("epoll: ", lastOsError());
  s.stop = ::eventfd(0, EFD_CLOEXEC);
  if (s.stop < 0) return wrapError("eventfd: ", lastOsError());
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kStopId;
  if (::epoll_ctl(s.epoll, EPOLL_CTL_ADD, s.stop, &ev) != 0) return wrapError("epoll: ", lastOsError());
  try {
    s.thread = std::thread([&s] { s.run(); });
  } catch (const std::system_error& e) {
    return makeError("cannot start a thread: " + e.code().message());
  }
  return Error();
}

std::uint64_t HangupWatch::add(std::intptr_t sock, std::shared_ptr<Signal> gone) {
  State& s = *state_;
  // Held over both steps: a hang-up may be reported as soon as the socket is registered, and the
  // thread must then wait until the Signal is in the table, or the single report would be lost.
  MutexLock g(s.mu);
  const std::uint64_t id = ++s.lastId;
  epoll_event ev{};
  // One report is all a request needs; later ones would only spin.
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(s.epoll, EPOLL_CTL_ADD, static_cast<int>(sock), &ev) != 0) return 0;
  s.watched[id] = std::move(gone);
  return id;
}

void HangupWatch::remove(std::intptr_t sock, std::uint64_t id) {
  if (id == 0) return;
  State& s = *state_;
  MutexLock g(s.mu);
  s.watched.erase(id);
  ::epoll_ctl(s.epoll, EPOLL_CTL_DEL, static_cast<int>(sock), nullptr);
}

void HangupWatch::State::run() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epoll, events, 64, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t id = events[i].data.u64;  // a copy: the event struct is packed
      if (id == kStopId) return;
      // This copy keeps the Signal alive once the lock is dropped, even if remove() erases the
      // entry before raise() runs.
      std::shared_ptr<Signal> gone;
      {
        // An id no longer here belongs to a request that has finished.
        MutexLock g(mu);
        if (auto it = watched.find(id); it != watched.end()) gone = it->second;
      }
      if (gone) gone->raise();
    }
  }
}

}  // namespace zb::platform
