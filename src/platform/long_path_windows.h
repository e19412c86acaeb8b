// Paths for Windows' wide file calls at any length. A plain path longer than
// MAX_PATH (260 characters with the file name) fails in most calls unless
// the program opts in and the machine allows it; the "\\?\" form of a full
// path is taken at any length (up to about 32767 characters) everywhere.
// For the Windows files of the platform layer only.
#ifndef ZB_PLATFORM_LONG_PATH_WINDOWS_H_
#define ZB_PLATFORM_LONG_PATH_WINDOWS_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace zb::platform {

// path (UTF-8, absolute or relative to the current directory, with '\' or
// '/') as a full path with the "\\?\" prefix, or "\\?\UNC\" for a share.
// The system resolves "." and ".." and turns '/' into '\' first, which it
// no longer does once the prefix is there. A path that already has a
// "\\?\" or "\\.\" prefix is kept as it is.
Result<std::wstring> toLongPath(std::string_view path);

}  // namespace zb::platform

#endif  // ZB_PLATFORM_LONG_PATH_WINDOWS_H_
