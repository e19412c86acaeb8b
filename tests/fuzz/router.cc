// Request targets from the agent's side of the loopback. The input is a
// method, one space and a target; a leading "!" leaves the secret out. The
// clean form of every path must be clean and stay as it is when cleaned
// again, and the node's real route table (whose endpoints see an empty body,
// which none of them acts on) must answer with the statuses it documents.
#include <fcntl.h>

#include <set>
#include <string>

#include "base/clock.h"
#include "fuzz_check.h"
#include "node/api/router.h"
#include "node/control_api.h"
#include "node/server.h"

namespace {

constexpr const char* kSecret = "fuzzing-secret-0123456789";

zb::HttpHandler& api() {
  static zb::RealClock clock;
  static int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  static std::unique_ptr<zb::Server> srv = zb::newServer("missing-storage-dir", kSecret, sink, sink, clock);
  static zb::HttpHandler h = zb::handler(*srv);
  return h;
}

void checkClean(const std::string& path) {
  std::string clean = zb::cleanPath(path);
  FUZZ_CHECK(!clean.empty() && clean[0] == '/');
  FUZZ_CHECK(zb::cleanPath(clean) == clean);
  FUZZ_CHECK(clean.find("//") == std::string::npos);
  FUZZ_CHECK(clean.find("/./") == std::string::npos && clean.find("/../") == std::string::npos);
  FUZZ_CHECK(!clean.ends_with("/.") && !clean.ends_with("/.."));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzzText(data, size);
  // A leading "!" sends the request without the secret.
  const bool withSecret = !text.starts_with('!');
  if (!withSecret) text.remove_prefix(1);
  std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return 0;
  zb::HttpRequest req;
  req.method = std::string(text.substr(0, space));
  std::string_view target = text.substr(space + 1);
  req.target = std::string(target);
  std::size_t q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (!req.path.starts_with('/')) req.path.insert(0, "/");  // as the server hands paths on
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  checkClean(req.path);

  if (withSecret) req.headers.emplace_back("x-zb-p2p-secret", kSecret);
  zb::HttpResponse res;
  api()(req, res);
  if (!withSecret) {
    FUZZ_CHECK(res.status == 403);
    return 0;
  }
  static const std::set<int> kStatuses = {200, 301, 400, 404, 405};
  FUZZ_CHECK(kStatuses.count(res.status) == 1);
  auto header = [&res](std::string_view name) {
    for (const auto& [k, v] : res.headers) {
      if (k == name) return v;
    }
    return std::string();
  };
  if (res.status == 301) {
    std::string want = zb::cleanPath(req.path);
    if (!req.query.empty()) want += "?" + req.query;
    FUZZ_CHECK(header("Location") == want);
  }
  if (res.status == 405) FUZZ_CHECK(!header("Allow").empty());
  FUZZ_CHECK(!res.body.empty() && res.body.back() == '\n');
  return 0;
}
