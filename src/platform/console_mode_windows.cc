/*
 * Computes two console modes from the current one without touching the console.
 */
#include "platform/console_mode_windows.h"

namespace zb::platform {

std::optional<QuickEditChange> quickEditChange(DWORD mode) {
  if ((mode & ENABLE_QUICK_EDIT_MODE) == 0) return std::nullopt;
  const DWORD extended = mode | ENABLE_EXTENDED_FLAGS;
  // Mode 0x40 gives off 0x80, restore 0xC0.
  return QuickEditChange{extended & ~DWORD{ENABLE_QUICK_EDIT_MODE}, extended};
}

}  // namespace zb::platform
