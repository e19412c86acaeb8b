/*
 * Both loops retry after EINTR; any other failure ends them, reported by writeAll and silently by
 * drainUntilEnd.
 */
#include "platform/stdio.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace zb::platform {

Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return makeError(std::strerror(errno));
    }
    // After a short write only the tail goes round again: 10 bytes with 4 taken leave 6.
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
