#include "platform/stdio.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "platform/os_error.h"

namespace zb::platform {

namespace {

HANDLE osHandle(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

bool isConsole(HANDLE h) {
  DWORD mode;
  return GetConsoleMode(h, &mode) != 0;
}

}  // namespace

void prepareStdio() {
  // Writes through writeAll bypass the C library; this covers what the
  // libraries below us print with stdio.
  for (std::FILE* f : {stdin, stdout, stderr}) _setmode(_fileno(f), _O_BINARY);
}

Error writeAll(int fd, std::string_view data) {
  HANDLE h = osHandle(fd);
  if (h == INVALID_HANDLE_VALUE) return osError(ERROR_INVALID_HANDLE);
  while (!data.empty()) {
    DWORD n = 0;
    const auto step = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!WriteFile(h, data.data(), step, &n, nullptr)) return lastOsError();
    data.remove_prefix(n);
  }
  return Error();
}

void drainUntilEnd(int fd) {
  HANDLE h = osHandle(fd);
  if (h == INVALID_HANDLE_VALUE) return;
  // A console gives one line per read and no end of input of its own: a
  // line that starts with Ctrl+Z stands for it, as for the C library.
  const bool console = isConsole(h);
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    // A pipe whose writer closed fails with ERROR_BROKEN_PIPE; a file or a
    // console at its end gives 0 bytes.
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr) || n == 0) return;
    if (console && buf[0] == 0x1a) return;
  }
}

}  // namespace zb::platform
