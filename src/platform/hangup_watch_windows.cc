#include "platform/hangup_watch.h"

#include <winsock2.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/sync.h"
#include "base/thread_annotations.h"

namespace zb::platform {

namespace {

// How long a socket added during a poll waits to be included.
constexpr int kRescanMs = 100;

struct Watched {
  SOCKET sock;
  std::shared_ptr<Signal> gone;
};

}  // namespace

struct HangupWatch::State {
  std::thread thread;
  Mutex mu;
  CondVar changed;
  bool stopping GUARDED_BY(mu) = false;
  std::uint64_t lastId GUARDED_BY(mu) = 0;
  std::unordered_map<std::uint64_t, Watched> watched GUARDED_BY(mu);

  void run() EXCLUDES(mu);
  // Waits until there is a socket to watch, and lists them in fds and ids;
  // false once the watch is stopping.
  bool snapshot(std::vector<WSAPOLLFD>& fds, std::vector<std::uint64_t>& ids) EXCLUDES(mu);
  // Settles the watch of one socket that polled readable or failed. Holds
  // mu, so the socket cannot be closed under the peek (remove() comes
  // first), and nobody reads it meanwhile: the peek cannot block.
  void settle(std::uint64_t id, SHORT revents) REQUIRES(mu);
};

HangupWatch::HangupWatch() : state_(std::make_unique<State>()) {}

HangupWatch::~HangupWatch() {
  State& s = *state_;
  {
    MutexLock g(s.mu);
    s.stopping = true;
  }
  s.changed.signal();
  if (s.thread.joinable()) s.thread.join();
}

Error HangupWatch::start() {
  State& s = *state_;
  try {
    s.thread = std::thread([&s] { s.run(); });
  } catch (const std::system_error& e) {
    return makeError("cannot start a thread: " + e.code().message());
  }
  return Error();
}

std::uint64_t HangupWatch::add(std::intptr_t sock, std::shared_ptr<Signal> gone) {
  State& s = *state_;
  std::uint64_t id;
  {
    MutexLock g(s.mu);
    id = ++s.lastId;
    s.watched[id] = Watched{static_cast<SOCKET>(sock), std::move(gone)};
  }
  s.changed.signal();
  return id;
}

void HangupWatch::remove(std::intptr_t, std::uint64_t id) {
  if (id == 0) return;
  MutexLock g(state_->mu);
  state_->watched.erase(id);
}

void HangupWatch::State::run() {
  std::vector<WSAPOLLFD> fds;
  std::vector<std::uint64_t> ids;
  while (snapshot(fds, ids)) {
    // A socket closed since the copy shows as POLLNVAL, or its number as
    // another socket's: either way its id is gone, and settle() skips it.
    int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), kRescanMs);
    if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(kRescanMs));
    if (n <= 0) continue;
    MutexLock g(mu);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) settle(ids[i], fds[i].revents);
    }
  }
}

bool HangupWatch::State::snapshot(std::vector<WSAPOLLFD>& fds, std::vector<std::uint64_t>& ids) {
  MutexLock g(mu);
  while (!stopping && watched.empty()) changed.wait(mu);
  if (stopping) return false;
  fds.clear();
  ids.clear();
  for (const auto& [id, w] : watched) {
    fds.push_back(WSAPOLLFD{w.sock, POLLRDNORM, 0});
    ids.push_back(id);
  }
  return true;
}

void HangupWatch::State::settle(std::uint64_t id, SHORT revents) {
  auto it = watched.find(id);
  if (it == watched.end()) return;
  bool hungUp = (revents & (POLLHUP | POLLERR)) != 0;
  if (!hungUp && (revents & POLLNVAL) == 0) {
    char b;
    int r = recv(it->second.sock, &b, 1, MSG_PEEK);
    hungUp = r == 0 || (r < 0 && WSAGetLastError() != WSAEWOULDBLOCK);
  }
  std::shared_ptr<Signal> gone = std::move(it->second.gone);
  watched.erase(it);
  if (hungUp) gone->raise();
}

}  // namespace zb::platform
