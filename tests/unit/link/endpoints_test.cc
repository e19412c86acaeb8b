/*
 * Checks how getTimeout turns seconds into a duration: fractions of a nanosecond are dropped, and
 * a value below 1 ns or above 600 s gives the default of 120 s and is not clamped.
 */
#include "node/link/endpoints.h"

#include <gtest/gtest.h>

namespace zb {
namespace {

using namespace std::chrono_literals;

TEST(LinkGetTimeout, Table) {
  struct Case {
    double seconds;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {600, 600s},       {0.5, 500ms},   {1e-9, 1ns},   {1.9e-9, 1ns},       {599.9999999999, 599999999999ns},
      {600.5, 120s},     {0, 120s},      {-1, 120s},    {0.5e-9, 120s},      {1e300, 120s},
      {-1e300, 120s},    {9.3e9, 120s},
  };
  for (const Case& c : cases) EXPECT_EQ(getTimeout(c.seconds), c.want) << c.seconds;
}

}  // namespace
}  // namespace zb
