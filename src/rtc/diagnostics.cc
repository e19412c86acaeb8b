#include "rtc/diagnostics.h"

#include <memory>
#include <string>

#include "base/sync.h"
#include "base/thread_annotations.h"
#include "platform/stdio.h"

namespace zb::rtc {

namespace {

Mutex sinkMu;
// Shared so that a line being written keeps its sink alive while another
// thread replaces it.
std::shared_ptr<const DiagnosticSink> currentSink GUARDED_BY(sinkMu);

}  // namespace

void setDiagnosticSink(DiagnosticSink sink) {
  auto next = sink ? std::make_shared<const DiagnosticSink>(std::move(sink)) : nullptr;
  MutexLock g(sinkMu);
  currentSink = std::move(next);
}

void diagnostic(std::string_view line) {
  std::shared_ptr<const DiagnosticSink> sink;
  {
    MutexLock g(sinkMu);
    sink = currentSink;
  }
  if (sink) {
    (*sink)(line);
    return;
  }
  std::string whole(line);
  whole += '\n';
  platform::writeAll(platform::Stream::Err, whole);
}

}  // namespace zb::rtc
