#include "platform/wake_handle.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace zb::platform {

WakeHandle::WakeHandle() : h_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeHandle::~WakeHandle() {
  if (valid()) close(static_cast<int>(h_));
}

void WakeHandle::set() {
  std::uint64_t one = 1;
  // Cannot fail short of a full counter, which would take 2^64 sets.
  (void)!write(static_cast<int>(h_), &one, sizeof one);
}

void WakeHandle::clear() {
  std::uint64_t count;
  (void)!read(static_cast<int>(h_), &count, sizeof count);
}

}  // namespace zb::platform
