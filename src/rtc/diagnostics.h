// The stack's own diagnostic lines: what happened inside a connection that
// no callback reports but a person reading the log wants to know (how hidden
// remote candidates fared, say). A program with a log of its own hands the
// stack a sink that writes there; until then each line goes to standard
// error as it is.
//
// Threads: any. The sink may be called from any thread, the network loop's
// included, so it must not block for long nor call back into the stack.
// Lock: sinkMu (inside) guards the sink and is a leaf; the sink runs outside it.
#ifndef ZB_RTC_DIAGNOSTICS_H_
#define ZB_RTC_DIAGNOSTICS_H_

#include <functional>
#include <string_view>

namespace zb::rtc {

using DiagnosticSink = std::function<void(std::string_view line)>;

// Replaces the sink; an empty one restores standard error.
void setDiagnosticSink(DiagnosticSink sink);

// Hands one line (without its line end) to the sink.
void diagnostic(std::string_view line);

}  // namespace zb::rtc

#endif  // ZB_RTC_DIAGNOSTICS_H_
