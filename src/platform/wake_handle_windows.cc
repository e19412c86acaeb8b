/*
 * Keeps a manual-reset event, created unsignalled, as a 64-bit integer, with -1 standing for a
 * failed creation; once set, it stays signalled for every waiter until clear() resets it.
 */
#include "platform/wake_handle.h"

#include <windows.h>

namespace zb::platform {

namespace {

HANDLE event(std::int64_t h) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(h)); }

std::int64_t created() {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return e == nullptr ? -1 : static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(e));
}

}  // namespace

WakeHandle::WakeHandle() : h_(created()) {}

WakeHandle::~WakeHandle() {
  if (valid()) CloseHandle(event(h_));
}

void WakeHandle::set() { SetEvent(event(h_)); }

void WakeHandle::clear() { ResetEvent(event(h_)); }

}  // namespace zb::platform
