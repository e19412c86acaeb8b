#include "platform/stdio.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "platform/console_mode_windows.h"
#include "platform/os_error.h"

namespace zb::platform {

namespace {

HANDLE osHandle(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

bool isConsole(HANDLE h) {
  DWORD mode;
  return GetConsoleMode(h, &mode) != 0;
}

// The console's input handle and the mode that gives QuickEdit back at the
// end. Written once before other threads start.
HANDLE gConsoleIn = INVALID_HANDLE_VALUE;
DWORD gRestoreMode = 0;

// QuickEdit belongs to the console's input buffer, which CONIN$ reaches
// even when our standard input is a pipe from the agent.
void quickEditOff() {
  if (!isConsole(osHandle(1)) && !isConsole(osHandle(2))) return;
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  std::optional<QuickEditChange> change;
  if (GetConsoleMode(in, &mode)) change = quickEditChange(mode);
  if (!change || !SetConsoleMode(in, change->off)) {
    CloseHandle(in);
    return;
  }
  gConsoleIn = in;
  gRestoreMode = change->restore;
}

// Ctrl+C and closing the window end the process without our exit paths.
BOOL WINAPI onConsoleEnd(DWORD) {
  restoreStdio();
  return FALSE;  // the default handling ends the process
}

}  // namespace

void prepareStdio() {
  // Writes through writeAll bypass the C library; this covers what the
  // libraries below us print with stdio.
  for (std::FILE* f : {stdin, stdout, stderr}) _setmode(_fileno(f), _O_BINARY);
  quickEditOff();
  if (gConsoleIn != INVALID_HANDLE_VALUE) SetConsoleCtrlHandler(onConsoleEnd, TRUE);
}

void restoreStdio() {
  if (gConsoleIn != INVALID_HANDLE_VALUE) SetConsoleMode(gConsoleIn, gRestoreMode);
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
