// The memory that requests in progress may hold across the whole HTTP
// server, beyond what each connection may hold on its own: a pool of bytes
// that connections draw from while a request's header or body grows, and
// give back when the request is done. A draw that the pool cannot cover
// fails at once rather than waiting: the request is refused, so that many
// connections together can never make the node hold more than the pool.
//
// Threads: a RequestMemory is shared by every connection thread; a
// PoolShare belongs to one connection thread.
#ifndef ZB_NODE_API_REQUEST_MEMORY_H_
#define ZB_NODE_API_REQUEST_MEMORY_H_

#include <atomic>
#include <cstddef>

namespace zb {

class RequestMemory {
 public:
  explicit RequestMemory(std::size_t bytes) : free_(bytes) {}
  RequestMemory(const RequestMemory&) = delete;
  RequestMemory& operator=(const RequestMemory&) = delete;

  // Takes n bytes if that many are free; false, taking nothing, otherwise.
  bool take(std::size_t n);
  void give(std::size_t n);
  std::size_t available() const { return free_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> free_;
};

// What one connection holds of a pool; given back when it goes away.
class PoolShare {
 public:
  explicit PoolShare(RequestMemory& pool) : pool_(pool) {}
  ~PoolShare() { pool_.give(held_); }
  PoolShare(const PoolShare&) = delete;
  PoolShare& operator=(const PoolShare&) = delete;

  // Holds n more bytes; false, holding no more, when the pool is short.
  bool grow(std::size_t n);
  // Gives back all but keep bytes of what is held.
  void shrinkTo(std::size_t keep);
  std::size_t held() const { return held_; }

 private:
  RequestMemory& pool_;
  std::size_t held_ = 0;
};

}  // namespace zb

#endif  // ZB_NODE_API_REQUEST_MEMORY_H_
