/*
 * Walks two shares through one pool of 100 and checks what is left in it after each step. A share
 * grows by the full amount or not at all, and gives back its part by shrinking or being destroyed.
 */
#include "node/api/request_memory.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zb {
namespace {

TEST(RequestMemory, SharesNeverHoldMoreThanThePool) {
  RequestMemory pool(100);
  // Held by pointer so that it can be destroyed while the pool and b live on.
  auto a = std::make_unique<PoolShare>(pool);
  PoolShare b(pool);
  struct Step {
    PoolShare* share;
    std::size_t grow;
    bool granted;
    std::size_t available;  // in the pool afterwards
  };
  // The refused 50 takes nothing: 100 - 60 leaves 40, which the next step still gets in full.
  const std::vector<Step> steps = {
      {a.get(), 60, true, 40}, {&b, 50, false, 40}, {&b, 40, true, 0}, {a.get(), 1, false, 0}, {&b, 0, true, 0},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    EXPECT_EQ(s.share->grow(s.grow), s.granted) << "step " << i;
    EXPECT_EQ(pool.available(), s.available) << "step " << i;
  }
  EXPECT_EQ(a->held(), 60u);
  EXPECT_EQ(b.held(), 40u);
  a->shrinkTo(70);
  EXPECT_EQ(a->held(), 60u) << "shrinking never grows";
  a->shrinkTo(10);
  EXPECT_EQ(pool.available(), 50u);
  a.reset();
  EXPECT_EQ(pool.available(), 60u) << "a share gives back what it holds when it goes";
  b.shrinkTo(0);
  EXPECT_EQ(pool.available(), 100u);
}

}  // namespace
}  // namespace zb
