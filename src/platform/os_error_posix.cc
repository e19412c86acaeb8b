#include "platform/os_error.h"

#include <string.h>

#include <cerrno>

namespace zb {

Error osError(int code) {
  char buf[128];
  // The GNU form returns either buf or a static text; plain strerror would
  // share one buffer between threads for unknown numbers.
  return makeError(::strerror_r(code, buf, sizeof buf));
}

Error lastOsError() { return osError(errno); }

}  // namespace zb
