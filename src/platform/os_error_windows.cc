#include "platform/os_error.h"

#include <windows.h>

#include <string>

#include "platform/utf16_windows.h"

namespace zb {

namespace {

// The message in English when the system has it, else in its own language.
std::wstring message(DWORD code) {
  wchar_t buf[512];
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf, 512, nullptr);
  if (n == 0) n = FormatMessageW(flags, nullptr, code, 0, buf, 512, nullptr);
  // Messages end in a line break, which would split our log lines.
  while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ')) --n;
  return std::wstring(buf, n);
}

}  // namespace

Error osError(int code) {
  std::wstring text = message(static_cast<DWORD>(code));
  if (text.empty()) return makeError("Windows error " + std::to_string(code));
  return makeError(platform::toUtf8(text));
}

Error lastOsError() { return osError(static_cast<int>(GetLastError())); }

}  // namespace zb
