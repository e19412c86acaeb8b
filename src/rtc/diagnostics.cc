#include "rtc/diagnostics.h"

#include <memory>
#include <mutex>
#include <string>

#include "platform/stdio.h"

namespace zb::rtc {

namespace {

std::mutex sinkMu;
// Shared so that a line being written keeps its sink alive while another
// thread replaces it.
std::shared_ptr<const DiagnosticSink> currentSink;  // guarded by sinkMu

}  // namespace

void setDiagnosticSink(DiagnosticSink sink) {
  auto next = sink ? std::make_shared<const DiagnosticSink>(std::move(sink)) : nullptr;
  std::lock_guard<std::mutex> g(sinkMu);
  currentSink = std::move(next);
}

void diagnostic(std::string_view line) {
  std::shared_ptr<const DiagnosticSink> sink;
  {
    std::lock_guard<std::mutex> g(sinkMu);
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
