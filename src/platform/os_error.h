// The system's description of an error number, as an Error. Used by the
// platform layer only; everything above it sees plain error texts.
#ifndef ZB_PLATFORM_OS_ERROR_H_
#define ZB_PLATFORM_OS_ERROR_H_

#include "base/error.h"

namespace zb {

// Any thread may call it.
Error osError(int errnum);

}  // namespace zb

#endif  // ZB_PLATFORM_OS_ERROR_H_
