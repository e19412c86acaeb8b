/*
 * Gives the shared unit tests their Linux answers: the Linux wording of a system error, a zero
 * umask for an object's lifetime, and a thread count.
 */
#include <sys/stat.h>

#include <filesystem>
#include <iterator>

#include "system.h"

namespace zb::test {

const bool kWindows = false;

std::string systemText(const std::string& linuxText, int) { return linuxText; }

CreationMaskCleared::CreationMaskCleared() : saved_(::umask(0)) {}
CreationMaskCleared::~CreationMaskCleared() { ::umask(static_cast<mode_t>(saved_)); }

std::size_t threadCount() {
  // One entry per thread of this process, the caller included.
  auto it = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<std::size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

}  // namespace zb::test
