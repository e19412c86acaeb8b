// The system's description of an error, as an Error. Used by the platform
// layer only; everything above it sees plain error texts.
//
// Any thread may call these.
#ifndef ZB_PLATFORM_OS_ERROR_H_
#define ZB_PLATFORM_OS_ERROR_H_

#include "base/error.h"

namespace zb {

// code is an errno value on POSIX systems and a system error code (as
// GetLastError() returns it) on Windows.
Error osError(int code);

// The error the calling thread's last failed system call left behind.
Error lastOsError();

}  // namespace zb

#endif  // ZB_PLATFORM_OS_ERROR_H_
