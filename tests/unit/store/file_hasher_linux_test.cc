// What the hasher leaves open, counted in /proc/self/fd.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "node/store/file_hasher.h"

namespace zb {
namespace {

namespace fs = std::filesystem;

std::size_t openFiles() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The file must be closed by the time finish() or cancel() returns: a
// rename or removal comes right after, and some systems refuse either
// while another handle is open.
TEST(FileHasherLinux, HandleIsClosedWhenFinishOrCancelReturns) {
  const std::string path = ::testing::TempDir() + "zb-hasher-handle";
  const std::string data(3 * FileHasher::kStep, 'q');
  std::ofstream(path, std::ios::binary) << data;
  const std::size_t before = openFiles();
  for (bool finish : {true, false}) {
    SCOPED_TRACE(finish ? "finish" : "cancel");
    Result<std::unique_ptr<FileHasher>> h = FileHasher::start(path);
    ASSERT_TRUE(h.ok()) << h.error().text();
    EXPECT_EQ(openFiles(), before + 1);
    (*h)->written(static_cast<std::int64_t>(data.size()));
    if (finish) {
      ASSERT_TRUE((*h)->finish().ok());
    } else {
      (*h)->cancel();
      EXPECT_FALSE((*h)->finish().ok());
    }
    EXPECT_EQ(openFiles(), before);
  }
  fs::remove(path);
}

}  // namespace
}  // namespace zb
