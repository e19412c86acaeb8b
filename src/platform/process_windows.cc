#include "platform/process.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/utf16_windows.h"

namespace zb::platform {

std::vector<std::string> commandLine(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  // Without memory for the split, the C library's copy is the best there is.
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(toUtf8(wide[i]));
  LocalFree(wide);
  return out;
}

std::optional<std::string> environmentVariable(const std::string& name) {
  Result<std::wstring> wname = toUtf16(name);
  if (!wname.ok()) return std::nullopt;
  // The size first; the value may change in between, so ask until it fits.
  std::wstring value;
  for (DWORD size = 256;;) {
    value.resize(size);
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname->c_str(), value.data(), size);
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    if (n < size) {
      value.resize(n);
      return toUtf8(value);
    }
    size = n;
  }
}

}  // namespace zb::platform
