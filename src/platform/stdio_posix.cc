#include "platform/stdio.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/os_error.h"

namespace zb::platform {

void prepareStdio() { std::signal(SIGPIPE, SIG_IGN); }

void restoreStdio() {}

namespace {

// A descriptor the parent made non-blocking (its flag is shared with the
// parent's end) says "try again" where a blocking one would wait: wait for
// it instead. False when even waiting fails.
bool waitFor(int fd, short events) {
  struct pollfd p {};
  p.fd = fd;
  p.events = events;
  for (;;) {
    if (::poll(&p, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (wouldBlock(errno) && waitFor(fd, POLLOUT)) continue;
      return lastOsError();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

void drainUntilEnd(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && wouldBlock(errno) && waitFor(fd, POLLIN)) continue;
    return;
  }
}

}  // namespace zb::platform
