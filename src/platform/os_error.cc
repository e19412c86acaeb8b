#include "platform/os_error.h"

#include <string.h>

namespace zb {

Error osError(int errnum) {
  char buf[128];
  // The GNU form returns either buf or a static text; plain strerror would
  // share one buffer between threads for unknown numbers.
  return makeError(::strerror_r(errnum, buf, sizeof buf));
}

}  // namespace zb
