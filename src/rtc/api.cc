/*
 * Binds the factory to the loop that networkLoop() returns.
 */
#include "rtc/api.h"

#include "rtc/runtime.h"

namespace zb::rtc {

Api::Api() : loop_(networkLoop()) {}

}  // namespace zb::rtc
