/*
 * Starts a task and polls an atomic flag in 1 ms sleeps, 5000 at most, until the task has set it.
 */
#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zb {
namespace {

TEST(StartThread, RunsTheTask) {
  std::atomic<bool> ran{false};
  ASSERT_FALSE(startThread([&ran] { ran = true; }));
  for (int i = 0; i < 5000 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace zb
