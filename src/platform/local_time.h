// Calendar time in the local time zone, safe from any thread (the C
// library's localtime shares one result between threads).
#ifndef ZB_PLATFORM_LOCAL_TIME_H_
#define ZB_PLATFORM_LOCAL_TIME_H_

#include <ctime>

namespace zb::platform {

std::tm localTime(std::time_t t);

}  // namespace zb::platform

#endif  // ZB_PLATFORM_LOCAL_TIME_H_
