// UTF-8, the text of the rest of the program, to and from UTF-16, the text
// of Windows' wide-character calls. For the Windows files of the platform
// layer only.
#ifndef ZB_PLATFORM_UTF16_WINDOWS_H_
#define ZB_PLATFORM_UTF16_WINDOWS_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace zb::platform {

// Fails on bytes that are not UTF-8, which no Windows name can hold.
Result<std::wstring> toUtf16(std::string_view utf8);
// Unpaired surrogates, which Windows names may hold, become U+FFFD.
std::string toUtf8(std::wstring_view utf16);

}  // namespace zb::platform

#endif  // ZB_PLATFORM_UTF16_WINDOWS_H_
