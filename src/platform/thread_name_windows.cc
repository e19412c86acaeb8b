#include "platform/thread_name.h"

#include <windows.h>

#include "platform/utf16_windows.h"

namespace zb::platform {

void nameThisThread(const char* name) {
  // SetThreadDescription came with Windows 10 1607; looked up so that the
  // program still starts on a system without it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set == nullptr) return;
  Result<std::wstring> wide = toUtf16(name);
  if (wide.ok()) set(GetCurrentThread(), wide->c_str());
}

}  // namespace zb::platform
