/*
 * Gives the shared unit tests their Windows answers: error texts come from the system's own code,
 * and the mask object does nothing.
 */
#include <windows.h>
#include <tlhelp32.h>

#include "platform/os_error.h"
#include "system.h"

namespace zb::test {

const bool kWindows = true;

std::string systemText(const std::string&, int windowsCode) { return osError(windowsCode).text(); }

CreationMaskCleared::CreationMaskCleared() : saved_(0) {}
CreationMaskCleared::~CreationMaskCleared() = default;

std::size_t threadCount() {
  // The snapshot lists threads of all processes, hence the owner check below.
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = GetCurrentProcessId();
  std::size_t n = 0;
  THREADENTRY32 e{};
  // Thread32First fails unless dwSize is set first.
  e.dwSize = sizeof e;
  for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e)) {
    if (e.th32OwnerProcessID == self) ++n;
  }
  CloseHandle(snap);
  return n;
}

}  // namespace zb::test
