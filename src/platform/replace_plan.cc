#include "platform/replace_plan.h"

#include <functional>

#include "platform/held_retry.h"

namespace zb::platform {

namespace {

int retried(ReplaceMoves& m, const std::function<int()>& attempt) {
  return retryWhileHeld(
      attempt, [&m](int code) { return m.held(code); }, [&m](std::chrono::milliseconds w) { m.pause(w); });
}

// ReplaceFileW failed with code. Where it had already moved the target
// away, the old file goes back under its name; where even that fails, the
// new file takes the name, so the chunk is never without a final file.
int recover(ReplaceMoves& m, int code) {
  if (m.targetExists()) return code;
  if (m.spareExists() && retried(m, [&m] { return m.moveSpareBack(); }) == 0) return code;
  int moved = retried(m, [&m] { return m.moveOver(); });
  if (moved == 0) m.removeSpare();
  return moved;
}

int attempt(ReplaceMoves& m) {
  if (m.renameOver() == 0) return 0;
  int code = m.moveOver();
  if (code == 0) return 0;
  // MoveFileExW refuses a target that is open, even one others may delete;
  // ReplaceFileW takes it. Only a file, though: some ReplaceFileW (wine's)
  // would move a directory aside.
  if (!m.held(code) || !m.targetIsFile()) return code;
  code = m.replaceKeepingSpare();
  if (code == 0) {
    m.removeSpare();
    return 0;
  }
  return recover(m, code);
}

}  // namespace

int replaceWithPlan(ReplaceMoves& moves) {
  return retried(moves, [&moves] { return attempt(moves); });
}

}  // namespace zb::platform
