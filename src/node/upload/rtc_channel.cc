/*
 * Locks the weak reference for the length of each call, so the channel cannot vanish midway; once
 * it is gone, the backlog reads zero and close() does nothing.
 */
#include "node/upload/rtc_channel.h"

namespace zb {

namespace {
Error gone() { return makeError("data channel closed"); }
}  // namespace

Error RtcChannel::sendText(std::string_view text) {
  auto dc = dc_.lock();
  return dc ? dc->sendText(text) : gone();
}

Error RtcChannel::sendBytes(const void* data, std::size_t len) {
  auto dc = dc_.lock();
  return dc ? dc->sendBytes(data, len) : gone();
}

std::uint64_t RtcChannel::bufferedAmount() const {
  auto dc = dc_.lock();
  return dc ? dc->bufferedAmount() : 0;
}

void RtcChannel::close() {
  if (auto dc = dc_.lock()) dc->close();
}

}  // namespace zb
