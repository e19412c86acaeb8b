// Thread start failures, provoked with an address-space limit (Linux).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/thread.h"

namespace zb {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The process's address space, in bytes.
rlim_t addressSpace() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// Limits the address space so that no thread stack fits, then starts a
// thread: exits 0 only when the failure came back as an error.
[[noreturn]] void startWithoutRoom() {
  rlimit lim{};
  lim.rlim_cur = addressSpace() + (1 << 20);
  lim.rlim_max = RLIM_INFINITY;
  if (setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(2);
  Error e = startThread([] {});
  std::_Exit(e && e.text().starts_with("cannot start a thread: ") ? 0 : 1);
}

TEST(StartThread, NoRoomForAThreadIsAnError) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' runtimes need address space the limit would take";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(startWithoutRoom(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zb
