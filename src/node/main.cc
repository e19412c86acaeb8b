// zbnode's entry point: reads the command line and the environment, refuses
// a bad configuration with one line and a distinct exit status, then listens,
// announces itself with "ready" and serves the control API until standard
// input ends.
#include <cstdlib>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "base/thread.h"
#include "node/api/address.h"
#include "node/api/http_server.h"
#include "node/control_api.h"
#include "node/janitor.h"
#include "node/options.h"
#include "node/server.h"
#include "node/store/store.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/stdio.h"
#include "rtc/diagnostics.h"

namespace zb {
namespace {

constexpr std::size_t kMinSecretBytes = 16;
constexpr std::chrono::seconds kJanitorPeriod{10};

[[noreturn]] void die(int status, const std::string& message) {
  platform::writeAll(platform::Stream::Err, message);
  platform::restoreStdio();
  std::_Exit(status);
}

// Ends the node when the agent closes our standard input: the agent's way of
// stopping us. Nothing is closed or flushed; the next start sweeps what is
// left on disk.
void watchStdin(Server& srv) {
  platform::drainUntilEnd(static_cast<int>(platform::Stream::In));
  srv.logf("stdin closed, exiting");
  platform::restoreStdio();
  std::_Exit(0);
}

int run(int argc, char** argv) {
  // Event lines leave byte for byte, and a reader that went away must not
  // kill the node: failed writes are handled where they happen.
  platform::prepareStdio();

  const std::vector<std::string> args = platform::commandLine(argc, argv);
  const std::string program = args.empty() ? "zbnode" : args[0];
  ParsedOptions parsed = parseOptions(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  if (parsed.outcome == ParsedOptions::Outcome::Help) die(0, usage(program));
  if (parsed.outcome == ParsedOptions::Outcome::Bad) die(2, parsed.message + "\n" + usage(program));
  const Options& opt = parsed.values;

  if (opt.version) {
    platform::writeAll(platform::Stream::Out, std::string(kVersion) + "\n");
    platform::restoreStdio();
    return 0;
  }
  std::string secret = platform::environmentVariable("ZB_P2P_SECRET").value_or("");
  if (opt.storage.empty() || secret.size() < kMinSecretBytes) {
    die(2, "need -storage and ZB_P2P_SECRET (16+ chars)\n");
  }
  if (Error e = checkDirectory(opt.storage)) die(2, format("storage dir %q not usable: %v\n", opt.storage, e));
  Result<HostPort> hp = splitHostPort(opt.listen);
  if (!hp.ok() || !isLoopbackHost(hp->host)) die(2, "-listen must be a loopback address\n");

  static RealClock clock;
  std::unique_ptr<Server> srv = newServer(opt.storage, std::move(secret), 1, 2, clock);
  // The stack's own lines belong in the diagnostic log, with its prefix and time.
  rtc::setDiagnosticSink([&node = *srv](std::string_view line) { node.logLine(line); });
  if (int removed = removeStaleTemps(srv->storageDir); removed > 0) {
    srv->logf("removed %d temp files from a previous run", removed);
  }
  Result<std::unique_ptr<TcpListener>> listener = TcpListener::open(opt.listen);
  if (!listener.ok()) die(1, format("listen: %v\n", listener.error()));

  // Nothing raises the janitor's stop signal: it runs until the process ends.
  static Signal janitorStop;
  Server& s = *srv;
  if (Error e = startThread([&s] { janitor(s, janitorStop, kJanitorPeriod); })) die(1, format("janitor: %v\n", e));
  if (Error e = startThread([&s] { watchStdin(s); })) die(1, format("stdin: %v\n", e));
  srv->emit({{"event", "ready"},
             {"addr", (*listener)->address()},
             {"version", kVersion},
             {"roles", std::vector<std::string>{"upload", "peer"}}});

  static LineLogger httpErrors(2, "");
  HttpServer http(gate(*srv), handler(*srv), httpErrors);
  Error e = http.serve(**listener);
  die(1, format("serve: %v\n", e));
}

}  // namespace
}  // namespace zb

int main(int argc, char** argv) { return zb::run(argc, argv); }
