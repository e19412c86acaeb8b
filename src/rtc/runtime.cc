#include "rtc/runtime.h"

namespace zb::rtc {

EventLoop& networkLoop() {
  static EventLoop* loop = new EventLoop();  // deliberately never destroyed
  return *loop;
}

}  // namespace zb::rtc
