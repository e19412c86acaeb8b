/*
 * Converts a path to UTF-16, has the system make it absolute, then adds the prefix for a drive or
 * a share.
 */
#include "platform/long_path_windows.h"

#include <windows.h>

#include "platform/os_error.h"
#include "platform/utf16_windows.h"

namespace zb::platform {

namespace {

bool startsWith(const std::wstring& s, std::wstring_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

Result<std::wstring> toLongPath(std::string_view path) {
  Result<std::wstring> wide = toUtf16(path);
  if (!wide.ok()) return wide.error();
  if (wide->empty()) return osError(ERROR_PATH_NOT_FOUND);
  if (startsWith(*wide, L"\\\\?\\") || startsWith(*wide, L"\\\\.\\")) return wide;
  DWORD need = GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  if (need == 0) return lastOsError();
  std::wstring full(need, L'\0');
  DWORD got = GetFullPathNameW(wide->c_str(), need, full.data(), nullptr);
  // On success got excludes the terminating null that need counted, so it is smaller; otherwise
  // the path no longer fits.
  if (got == 0 || got >= need) return lastOsError();
  full.resize(got);
  // Both leading backslashes go: \\server\share becomes \\?\UNC\server\share.
  if (startsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace zb::platform
