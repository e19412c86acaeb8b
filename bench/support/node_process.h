// What the benchmarks share: running a node process as its agent would
// (secret in the environment, events read from its standard output, stopped
// by closing its standard input), control-API calls, and figure helpers.
// Header-only so that every benchmark stays one program of one file.
#ifndef ZB_BENCH_SUPPORT_NODE_PROCESS_H_
#define ZB_BENCH_SUPPORT_NODE_PROCESS_H_

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

extern char** environ;

namespace zb::bench {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

inline const std::string kSecret = "bench-secret-0123456789abcdef";

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

inline double mbps(double bytes, Clock::duration d) { return bytes / 1e6 / std::chrono::duration<double>(d).count(); }
inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The value at fraction q (0..1) of sorted samples.
inline double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
}

// A path of this machine as the Windows node sees it under wine: on drive
// Z:, the root directory.
inline std::string wineDrivePath(const std::string& absolute) {
  std::string out = "Z:" + absolute;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// build/zbnode on a storage directory, or with windows set the Windows build
// under wine (scripts/wine-node, which runs the zbnode.exe that
// ZB_WINDOWS_NODE names); its event stream is drained on a thread so that a
// full pipe never stalls it. onEvent, when given, sees each event after
// "ready" on that thread, with the time it was read.
class NodeProcess {
 public:
  using EventHandler = std::function<void(const Json& event, Clock::time_point at)>;

  explicit NodeProcess(const std::string& storage, bool windows = false, EventHandler onEvent = nullptr) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) fail("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("ZB_P2P_SECRET=" + kSecret);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = windows ? "scripts/wine-node" : "build/zbnode", flag = "-storage";
    std::string dir = windows ? wineDrivePath(storage) : storage;
    char* argv[] = {bin.data(), flag.data(), dir.data(), nullptr};
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0) fail("cannot start " + bin);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    FILE* events = fdopen(out[0], "r");
    char line[4096];
    if (!fgets(line, sizeof line, events)) fail("no ready event");
    addr_ = Json::parse(line)["addr"];
    std::thread([events, onEvent = std::move(onEvent)] {
      char buf[4096];
      while (fgets(buf, sizeof buf, events)) {
        if (!onEvent) continue;
        Clock::time_point at = Clock::now();
        // The stack's diagnostics may come between events.
        Json event = Json::parse(buf, nullptr, false);
        if (!event.is_discarded()) onEvent(event, at);
      }
    }).detach();
  }
  ~NodeProcess() {
    close(stdin_);
    waitpid(pid_, nullptr, 0);
  }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  const std::string& addr() const { return addr_; }
  // User + system CPU seconds the node has used so far, all its threads.
  double cpuSeconds() const {
    std::ifstream st("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(st)), {});
    // Fields after the command name, which is in parentheses and may hold
    // spaces: utime and stime are the 12th and 13th of them.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
      if (i >= 12) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  long peakRssKiB() const {
    std::ifstream st("/proc/" + std::to_string(pid_) + "/status");
    for (std::string l; std::getline(st, l);) {
      if (l.rfind("VmHWM:", 0) == 0) return std::stol(l.substr(6));
    }
    return -1;
  }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  std::string addr_;
};

// A control-API POST; any status but 200 ends the benchmark.
inline Json post(const std::string& addr, const std::string& path, const Json& body) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::resolver resolver(ioc);
  beast::tcp_stream stream(ioc);
  auto colon = addr.rfind(':');
  stream.connect(resolver.resolve(addr.substr(0, colon), addr.substr(colon + 1)));
  http::request<http::string_body> req{http::verb::post, path, 11};
  req.set(http::field::host, addr);
  req.set("X-ZB-P2P-Secret", kSecret);
  req.body() = body.dump();
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  if (res.result_int() != 200) fail(path + ": " + res.body());
  return Json::parse(res.body());
}

}  // namespace zb::bench

#endif  // ZB_BENCH_SUPPORT_NODE_PROCESS_H_
