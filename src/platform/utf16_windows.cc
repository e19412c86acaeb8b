/*
 * Converts in two calls, one to learn the length and one to fill a string of that size; toUtf16
 * reports a failure, while toUtf8 returns an empty string.
 */
#include "platform/utf16_windows.h"

#include <windows.h>

#include <climits>

#include "platform/os_error.h"

namespace zb::platform {

Result<std::wstring> toUtf16(std::string_view utf8) {
  // The system call rejects a zero length, so empty text would otherwise end as an error.
  if (utf8.empty()) return std::wstring();
  if (utf8.size() > INT_MAX) return osError(ERROR_FILENAME_EXCED_RANGE);
  const int inLen = static_cast<int>(utf8.size());
  // With the length given, no terminator is needed or counted: the 2 bytes C3 A9 give n = 1.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), inLen, nullptr, 0);
  if (n <= 0) return lastOsError();
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), inLen, out.data(), n);
  return out;
}

std::string toUtf8(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > INT_MAX) return std::string();
  const int inLen = static_cast<int>(utf16.size());
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), inLen, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), inLen, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace zb::platform
