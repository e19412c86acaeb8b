// A fresh directory for the platform layer's file tests, with plain
// helpers to put files there and read them back without the layer itself.
#ifndef ZB_TESTS_UNIT_PLATFORM_FIXTURE_H_
#define ZB_TESTS_UNIT_PLATFORM_FIXTURE_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/fs.h"
#include "system.h"

namespace zb::test {

class PlatformDirTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return joinPath(dir_.str(), name); }
  void put(const std::string& name, const std::string& content) const {
    std::ofstream(fsPath(path(name)), std::ios::binary) << content;
  }
  std::string content(const std::string& name) const {
    std::ifstream in(fsPath(path(name)), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(fsPath(path(name))); }

  TempDir dir_{"zb-platform-"};
};

}  // namespace zb::test

#endif  // ZB_TESTS_UNIT_PLATFORM_FIXTURE_H_
