// Names the calling thread for debuggers and system tools. Best effort:
// where the system has no such call, or refuses the name, nothing happens.
// Linux keeps the first 15 bytes of a name.
#ifndef ZB_PLATFORM_THREAD_NAME_H_
#define ZB_PLATFORM_THREAD_NAME_H_

namespace zb::platform {

void nameThisThread(const char* name);

}  // namespace zb::platform

#endif  // ZB_PLATFORM_THREAD_NAME_H_
