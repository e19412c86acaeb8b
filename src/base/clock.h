// The node's two clocks behind one seam: a steady clock for idle times, which
// does not jump when the wall clock is set, and the wall clock for expiry
// instants. Tests substitute their own to sweep without waiting minutes.
#ifndef ZB_BASE_CLOCK_H_
#define ZB_BASE_CLOCK_H_

#include <chrono>

namespace zb {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point steadyNow() const = 0;
  virtual WallTime wallNow() const = 0;
};

class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steadyNow() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
};

}  // namespace zb

#endif  // ZB_BASE_CLOCK_H_
