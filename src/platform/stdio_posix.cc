#include "platform/stdio.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/os_error.h"

namespace zb::platform {

void prepareStdio() { std::signal(SIGPIPE, SIG_IGN); }

void restoreStdio() {}

Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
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
    return;
  }
}

}  // namespace zb::platform
