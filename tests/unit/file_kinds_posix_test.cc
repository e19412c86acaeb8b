// What a name in the storage directory may turn out to be besides a regular
// file: the readers and the start-up listing take each for what it is, and
// a FIFO never holds them up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/fs.h"
#include "system.h"

namespace zb {
namespace {

namespace fs = std::filesystem;

TEST(FileKinds, OnlyRegularFilesAreOpenedOrListed) {
  test::TempDir dir("zbkinds-");
  const fs::path outside = dir.path() / "outside";
  std::ofstream(outside) << "not ours";
  const fs::path storage = dir.path() / "storage";
  fs::create_directory(storage);
  std::ofstream(storage / "regular.bin") << "chunk";

  struct Case {
    const char* name;
    const char* why;  // the refusal's text; empty: opened
  };
  const Case cases[] = {
      {"regular.bin", ""},
      {"link.bin", "NOT_REGULAR: symbolic link"},
      {"dangling.bin", "NOT_REGULAR: symbolic link"},
      {"fifo.bin", "NOT_REGULAR: not a regular file"},
      {"dir.bin", "NOT_REGULAR: not a regular file"},
  };
  fs::create_symlink(outside, storage / "link.bin");
  fs::create_symlink(storage / "gone", storage / "dangling.bin");
  ASSERT_EQ(mkfifo((storage / "fifo.bin").c_str(), 0644), 0);
  fs::create_directory(storage / "dir.bin");

  for (const Case& c : cases) {
    // A FIFO without a writer would block a plain open for good.
    Result<File> f = File::openRead((storage / c.name).string());
    if (*c.why == '\0') {
      ASSERT_TRUE(f.ok()) << c.name << ": " << f.error().text();
      char buf[16];
      Result<std::size_t> n = f->read(buf, sizeof buf);
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(std::string(buf, *n), "chunk");
    } else {
      ASSERT_FALSE(f.ok()) << c.name;
      EXPECT_EQ(f.error().text(), c.why) << c.name;
      EXPECT_EQ(f.error().code(), kNotRegularFile) << c.name;
    }
  }
  Result<std::vector<std::string>> listed = listRegularMatching(storage.string(), "*.bin");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, std::vector<std::string>{"regular.bin"});
}

}  // namespace
}  // namespace zb
