/*
 * Lock-free byte accounting in which the pool's counter is the only shared state.
 */
#include "node/api/request_memory.h"

namespace zb {

bool RequestMemory::take(std::size_t n) {
  std::size_t free = free_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads free, so each retry tests the current figure and the subtraction
    // cannot wrap.
    if (free < n) return false;
  } while (!free_.compare_exchange_weak(free, free - n, std::memory_order_relaxed));
  return true;
}

void RequestMemory::give(std::size_t n) { free_.fetch_add(n, std::memory_order_relaxed); }

bool PoolShare::grow(std::size_t n) {
  if (!pool_.take(n)) return false;
  held_ += n;
  return true;
}

void PoolShare::shrinkTo(std::size_t keep) {
  if (held_ <= keep) return;
  pool_.give(held_ - keep);
  held_ = keep;
}

}  // namespace zb
