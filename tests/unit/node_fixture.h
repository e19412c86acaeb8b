// A node record for tests: events and log lines go to temporary files that
// the test reads back, a settable clock, and a fresh storage directory.
#ifndef ZB_TESTS_UNIT_NODE_FIXTURE_H_
#define ZB_TESTS_UNIT_NODE_FIXTURE_H_

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "node/server.h"

namespace zb::test {

class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steadyNow() const override {
    std::lock_guard<std::mutex> g(mu_);
    return steady_;
  }
  WallTime wallNow() const override {
    std::lock_guard<std::mutex> g(mu_);
    return wall_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> g(mu_);
    steady_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::now();
  WallTime wall_ = std::chrono::system_clock::now();
};

class NodeFixture {
 public:
  NodeFixture() : events_(std::tmpfile()), log_(std::tmpfile()) {
    dir = std::filesystem::temp_directory_path() /
          ("zbtest-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir);
    srv = newServer(dir.string(), "0123456789abcdef", fileno(events_), fileno(log_), clock);
  }
  ~NodeFixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::fclose(events_);
    std::fclose(log_);
  }

  // Every event line written so far, parsed.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    std::string text = readAll(events_);
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(nlohmann::json::parse(text.substr(start, nl - start)));
    }
    return out;
  }
  std::string log() const { return readAll(log_); }

  // Names in the storage directory, sorted.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  FakeClock clock;
  std::filesystem::path dir;
  std::unique_ptr<Server> srv;

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  static std::string readAll(std::FILE* f) {
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (ssize_t n; (n = ::pread(fileno(f), buf, sizeof buf, off)) > 0; off += n) out.append(buf, n);
    return out;
  }

  std::FILE* events_;
  std::FILE* log_;
};

}  // namespace zb::test

#endif  // ZB_TESTS_UNIT_NODE_FIXTURE_H_
