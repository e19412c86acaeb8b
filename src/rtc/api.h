// The factory every peer connection is made from. Creating one starts the
// process-wide network thread (once); it holds no other state, so the node
// creates one at start-up and passes it by reference.
//
// Threads: any.
#ifndef ZB_RTC_API_H_
#define ZB_RTC_API_H_

namespace zb::rtc {

class EventLoop;

class Api {
 public:
  Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // The network loop the peer connections made from it run on.
  EventLoop& loop() const { return loop_; }

 private:
  EventLoop& loop_;
};

}  // namespace zb::rtc

#endif  // ZB_RTC_API_H_
