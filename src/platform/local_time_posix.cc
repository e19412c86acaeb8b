/*
 * Converts through localtime_r, which writes into this call's own tm.
 */
#include "platform/local_time.h"

namespace zb::platform {

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace zb::platform
