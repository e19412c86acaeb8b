/*
 * Formats events and log lines as complete strings, then hands each to the platform in a single
 * writeAll() call.
 */
#include "node/event_stream.h"

#include <ctime>

#include "platform/local_time.h"
#include "platform/stdio.h"

namespace zb {

Error FlushWriter::Write(std::string_view bytes) {
  if (failed_) return failed_;
  failed_ = platform::writeAll(fd_, bytes);
  return failed_;
}

std::string eventLine(const Event& e) {
  std::string line = Json::map(e).text();
  line += '\n';
  return line;
}

std::string localTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm = platform::localTime(now);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void LineLogger::print(std::string_view message) {
  std::string line = prefix_ + localTimestamp();
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  // The line is built before the lock is taken, so threads wait for each other only during the
  // write.
  MutexLock g(mu_);
  platform::writeAll(fd_, line);
}

}  // namespace zb
