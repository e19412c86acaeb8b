// The order in which Windows' calls are tried to put a finished file in the
// place of another, and how a call that fails half-way is undone.
//
// Windows has three ways to replace a file, each with its own limits: the
// rename with POSIX semantics (NTFS on Windows 10 1607 and later) replaces
// even a file that others hold open with FILE_SHARE_DELETE; MoveFileExW
// refuses a target that anyone has open; ReplaceFileW takes an open target
// when its holders share deletion, but may fail after it has moved the
// target away. The invariant this keeps: once the plan returns, the target
// name holds either the file it held before or the new one, never neither,
// whatever step failed. Calls that meet a file held by another program are
// retried (held_retry.h).
//
// The plan is written against an interface so that every outcome, also
// those the emulators never produce, is covered by tests on any system.
// Only Windows runs it for real (fs_windows.cc).
#ifndef ZB_PLATFORM_REPLACE_PLAN_H_
#define ZB_PLATFORM_REPLACE_PLAN_H_

#include <chrono>

namespace zb::platform {

// The primitive moves over three names: the finished file (from), the
// target (to) and a spare name in the same directory that nothing else
// uses, where ReplaceFileW parks the file it replaces. Each move returns 0
// or a system error code. Called on one thread, by replaceWithPlan only.
class ReplaceMoves {
 public:
  virtual ~ReplaceMoves() = default;
  // from -> to in one step, POSIX semantics; fails where unsupported.
  virtual int renameOver() = 0;
  // from -> to, replacing a target that nobody holds open (or that is absent).
  virtual int moveOver() = 0;
  // from -> to, the replaced file left under the spare name.
  virtual int replaceKeepingSpare() = 0;
  // spare -> to, where to is absent.
  virtual int moveSpareBack() = 0;
  virtual bool targetIsFile() = 0;
  virtual bool targetExists() = 0;
  virtual bool spareExists() = 0;
  // Best effort: a spare left behind is a stray temporary file, no loss.
  virtual void removeSpare() = 0;
  // Whether code means the file is held by another program for now.
  virtual bool held(int code) = 0;
  virtual void pause(std::chrono::milliseconds wait) = 0;
};

// Puts from in the place of to. Returns 0 once from has the target's name,
// else the code of the failure that ended the attempts; the target then
// holds what it held before, or, where that could not be put back, the new
// file (then 0 is returned).
int replaceWithPlan(ReplaceMoves& moves);

}  // namespace zb::platform

#endif  // ZB_PLATFORM_REPLACE_PLAN_H_
