// Plain file access for tests that look at what the store left on disk,
// without going through the store.
#ifndef ZB_TESTS_UNIT_STORE_DIR_FILES_H_
#define ZB_TESTS_UNIT_STORE_DIR_FILES_H_

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zb::test {

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in a directory, sorted.
inline std::vector<std::string> fileNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zb::test

#endif  // ZB_TESTS_UNIT_STORE_DIR_FILES_H_
