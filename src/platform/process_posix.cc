/*
 * Copies arguments and environment values byte for byte, without checking that they are UTF-8.
 */
#include "platform/process.h"

#include <cstdlib>

namespace zb::platform {

std::vector<std::string> commandLine(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

std::optional<std::string> environmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // A variable set to nothing gives an empty string, not nullopt.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace zb::platform
