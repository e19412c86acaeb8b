/*
 * Checks, on plain bit masks and without a real console, which mode quickEditChange sets and which
 * one it puts back later.
 */
#include "platform/console_mode_windows.h"

#include <gtest/gtest.h>

namespace zb::platform {
namespace {

TEST(ConsoleMode, QuickEditGoesOffAndComesBackWithEveryOtherBitKept) {
  constexpr DWORD kQuick = ENABLE_QUICK_EDIT_MODE;
  constexpr DWORD kExtended = ENABLE_EXTENDED_FLAGS;
  constexpr DWORD kOthers = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_INSERT_MODE;
  struct Case {
    const char* what;
    DWORD mode;
    std::optional<DWORD> off, restore;
  };
  // Windows heeds the QuickEdit bit only together with ENABLE_EXTENDED_FLAGS, so both resulting
  // modes carry that flag even where the starting mode lacked it. With QuickEdit already off there
  // is no change to make or undo.
  const Case cases[] = {
      {"a usual console", kOthers | kQuick | kExtended, kOthers | kExtended, kOthers | kQuick | kExtended},
      {"QuickEdit without the extended flag", kOthers | kQuick, kOthers | kExtended, kOthers | kQuick | kExtended},
      {"QuickEdit already off", kOthers | kExtended, std::nullopt, std::nullopt},
      {"nothing set", 0, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<QuickEditChange> change = quickEditChange(c.mode);
    ASSERT_EQ(change.has_value(), c.off.has_value()) << c.what;
    if (!change) continue;
    EXPECT_EQ(change->off, *c.off) << c.what;
    EXPECT_EQ(change->restore, *c.restore) << c.what;
  }
}

}  // namespace
}  // namespace zb::platform
