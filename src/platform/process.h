// The process's command line and environment as UTF-8 text. On POSIX
// systems they are the bytes the process was given (process_posix.cc); on
// Windows the C library would hand them over in the ANSI code page, losing
// what it cannot represent, so they are read in UTF-16 and converted
// (process_windows.cc).
//
// Any thread may call these.
#ifndef ZB_PLATFORM_PROCESS_H_
#define ZB_PLATFORM_PROCESS_H_

#include <optional>
#include <string>
#include <vector>

namespace zb::platform {

// The program name as invoked, then the arguments; argc and argv are main's.
std::vector<std::string> commandLine(int argc, char** argv);

// The variable's value, or nothing when it is not set.
std::optional<std::string> environmentVariable(const std::string& name);

}  // namespace zb::platform

#endif  // ZB_PLATFORM_PROCESS_H_
