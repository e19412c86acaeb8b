// A node record for tests: events and log lines go to temporary files that
// the test reads back, a settable clock, and a fresh storage directory.
#ifndef ZB_TESTS_UNIT_NODE_FIXTURE_H_
#define ZB_TESTS_UNIT_NODE_FIXTURE_H_

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/sync.h"
#include "node/server.h"
#include "system.h"

namespace zb::test {

class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steadyNow() const override {
    MutexLock g(mu_);
    return steady_;
  }
  WallTime wallNow() const override {
    MutexLock g(mu_);
    return wall_;
  }
  void advance(std::chrono::nanoseconds d) {
    MutexLock g(mu_);
    steady_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  }

 private:
  mutable Mutex mu_;
  std::chrono::steady_clock::time_point steady_ GUARDED_BY(mu_) = std::chrono::steady_clock::now();
  WallTime wall_ GUARDED_BY(mu_) = std::chrono::system_clock::now();
};

class NodeFixture {
 public:
  NodeFixture()
      : dir(tmp_.path() / "storage"),
        events_(std::fopen((tmp_.path() / "events").string().c_str(), "w+b")),
        log_(std::fopen((tmp_.path() / "log").string().c_str(), "w+b")) {
    std::filesystem::create_directory(dir);
    srv = newServer(dir.string(), "0123456789abcdef", fileno(events_), fileno(log_), clock);
  }
  ~NodeFixture() {
    std::fclose(events_);
    std::fclose(log_);
  }

  // Every event line written so far, parsed.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    std::string text = readAll("events");
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(nlohmann::json::parse(text.substr(start, nl - start)));
    }
    return out;
  }
  std::string log() const { return readAll("log"); }

  // Names in the storage directory, sorted.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  FakeClock clock;

 private:
  test::TempDir tmp_{"zbtest-"};  // first: the rest lives in it

 public:
  std::filesystem::path dir;
  std::unique_ptr<Server> srv;

 private:
  // The node writes past the C library's buffers, straight to the file, so
  // a second reader sees everything written so far.
  std::string readAll(const char* name) const {
    std::ifstream in(tmp_.path() / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::FILE* events_;
  std::FILE* log_;
};

}  // namespace zb::test

#endif  // ZB_TESTS_UNIT_NODE_FIXTURE_H_
