// The two outputs of the node: the event stream on standard output (one JSON
// object per line, for the agent's program) and the diagnostic log on
// standard error (timestamped lines, for people).
#ifndef ZB_NODE_EVENT_STREAM_H_
#define ZB_NODE_EVENT_STREAM_H_

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/sync.h"

namespace zb {

// An event: text keys to texts, integers or lists of texts, always with the
// key "event". Written with its keys in byte-wise ascending order.
using Event = std::map<std::string, Json>;

// The event stream's writer. Every Write leaves the process before it
// returns, in one write, whatever kind of file the descriptor is. The first
// failure sticks: every later Write fails at once and writes nothing, so a
// reader that went away never receives a torn or partial stream.
// Not thread-safe: the event-stream lock (the server's) serialises callers.
class FlushWriter {
 public:
  explicit FlushWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view bytes);

 private:
  int fd_;
  Error failed_;
};

// Serialises one event into its line, line feed included.
std::string eventLine(const Event& e);

// Diagnostic lines: prefix, local date and time, the message, one line feed
// unless the message already ends with one. Each line is one write under the
// logger's own lock, so lines from different threads never mix. Failed
// writes are ignored. Safe from any thread.
class LineLogger {
 public:
  LineLogger(int fd, std::string prefix) : fd_(fd), prefix_(std::move(prefix)) {}
  void print(std::string_view message) EXCLUDES(mu_);

 private:
  const int fd_;
  const std::string prefix_;
  Mutex mu_;  // serialises lines; a leaf
};

// "YYYY/MM/DD HH:MM:SS " in local time.
std::string localTimestamp();

}  // namespace zb

#endif  // ZB_NODE_EVENT_STREAM_H_
