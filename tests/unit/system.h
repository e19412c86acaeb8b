// What the tests need to know about the system they run on: its wording of
// the errors they provoke, file modes without the process's creation mask,
// the number of threads, and a fresh directory. system_linux.cc and
// system_windows.cc answer for each system. Windows words its errors
// differently from wine, so the Windows texts are the system's own messages
// for the error codes that must come back, not texts written down here.
#ifndef ZB_TESTS_UNIT_SYSTEM_H_
#define ZB_TESTS_UNIT_SYSTEM_H_

#include <cstddef>
#include <filesystem>
#include <random>
#include <string>


namespace zb::test {

extern const bool kWindows;

// Windows system error codes the file tests expect.
inline constexpr int kWinFileNotFound = 2;
inline constexpr int kWinPathNotFound = 3;
inline constexpr int kWinAccessDenied = 5;
inline constexpr int kWinFileExists = 80;
inline constexpr int kWinDirectoryName = 267;

// The error text of the failure: Linux's strerror wording, or the Windows
// message for the error code.
std::string systemText(const std::string& linuxText, int windowsCode);

// Clears the file-creation mask for its lifetime, so that files created
// meanwhile carry exactly the mode asked for. Windows has no such mask.
class CreationMaskCleared {
 public:
  CreationMaskCleared();
  ~CreationMaskCleared();
  CreationMaskCleared(const CreationMaskCleared&) = delete;
  CreationMaskCleared& operator=(const CreationMaskCleared&) = delete;

 private:
  unsigned saved_;
};

// The threads the process has now.
std::size_t threadCount();

// A UTF-8 path as std::filesystem takes it on every system.
inline std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// A new empty directory under the system's temporary directory, removed
// with everything in it when the object goes away.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) {
    std::random_device rd;
    for (;;) {
      path_ = std::filesystem::temp_directory_path() / (prefix + std::to_string(rd()));
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace zb::test

#endif  // ZB_TESTS_UNIT_SYSTEM_H_
