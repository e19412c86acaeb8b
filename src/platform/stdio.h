// The process's standard streams as plain descriptors: whole writes and
// reading until the end. Kept here so that a port to another system changes
// only this file.
#ifndef ZB_PLATFORM_STDIO_H_
#define ZB_PLATFORM_STDIO_H_

#include <string_view>

#include "base/error.h"

namespace zb::platform {

enum class Stream { In = 0, Out = 1, Err = 2 };

// Writes all of data, retrying short writes and interruptions.
Error writeAll(int fd, std::string_view data);
inline Error writeAll(Stream s, std::string_view data) { return writeAll(static_cast<int>(s), data); }

// Reads and discards the descriptor's input until it ends or fails.
void drainUntilEnd(int fd);

}  // namespace zb::platform

#endif  // ZB_PLATFORM_STDIO_H_
