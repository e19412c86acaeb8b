// The console input modes that turn QuickEdit off while the node runs and
// on again when it ends. For stdio_windows.cc; apart so that tests can
// check the bits without a console (wine's cannot show QuickEdit).
#ifndef ZB_PLATFORM_CONSOLE_MODE_WINDOWS_H_
#define ZB_PLATFORM_CONSOLE_MODE_WINDOWS_H_

#include <windows.h>

#include <optional>

namespace zb::platform {

struct QuickEditChange {
  DWORD off;      // the mode to set now
  DWORD restore;  // the mode to set at the end
};

// nullopt when mode has QuickEdit off already. The QuickEdit bit counts
// only with ENABLE_EXTENDED_FLAGS, in both directions, so both modes carry
// it; every other bit is kept as it was.
std::optional<QuickEditChange> quickEditChange(DWORD mode);

}  // namespace zb::platform

#endif  // ZB_PLATFORM_CONSOLE_MODE_WINDOWS_H_
