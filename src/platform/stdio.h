// The process's standard streams, and files opened on descriptor numbers,
// as plain descriptors: whole writes and reading until the end. Bytes pass
// unchanged on every system: no "\r\n" for "\n" on Windows.
// stdio_posix.cc and stdio_windows.cc hold the two systems' ways.
#ifndef ZB_PLATFORM_STDIO_H_
#define ZB_PLATFORM_STDIO_H_

#include <string_view>

#include "base/error.h"

namespace zb::platform {

enum class Stream { In = 0, Out = 1, Err = 2 };

// Sets the standard streams up for the rest of the process: a reader that
// went away makes a write fail rather than end the process (SIGPIPE on
// POSIX systems), and the C library passes bytes unchanged (binary mode on
// Windows, where text mode would turn "\n" into "\r\n"). Call first thing
// in main, before any other thread starts.
//
// On Windows, when standard output or standard error is a console, this
// also turns the console's QuickEdit mode off: with it on, a user who
// selects text in the window suspends every write to it, and a thread
// stuck writing an event line or a log line under a lock would stall the
// network and time out peers.
void prepareStdio();

// Gives back what prepareStdio changed outside the process (the console's
// mode on Windows), since the console outlives us. Call right before the
// process ends; any thread may call it, also more than once.
void restoreStdio();

// Writes all of data, retrying short writes and interruptions. fd is a C
// library descriptor number (0, 1, 2, or fileno of an open stream).
Error writeAll(int fd, std::string_view data);
inline Error writeAll(Stream s, std::string_view data) { return writeAll(static_cast<int>(s), data); }

// Reads and discards the descriptor's input until it ends or fails: a
// closed pipe, the end of a file, or on a Windows console a line that
// starts with Ctrl+Z.
void drainUntilEnd(int fd);

}  // namespace zb::platform

#endif  // ZB_PLATFORM_STDIO_H_
