#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/fs.h"

namespace zb {
namespace {

namespace fs = std::filesystem;

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "zb-platform-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void put(const std::string& name, const std::string& content) const {
    std::ofstream(path(name), std::ios::binary) << content;
  }

  std::string dir_;
};

TEST(JoinPath, Separators) {
  EXPECT_EQ(joinPath("store", "a.bin"), "store/a.bin");
  EXPECT_EQ(joinPath("store/", "a.bin"), "store/a.bin");
  EXPECT_EQ(joinPath("/", "a.bin"), "/a.bin");
  EXPECT_EQ(joinPath("", "a.bin"), "a.bin");
}

TEST_F(PlatformTest, CheckDirectoryGivesTheReason) {
  put("plain", "x");
  EXPECT_TRUE(checkDirectory(dir_).ok());
  EXPECT_EQ(checkDirectory(path("missing")).text(), "No such file or directory");
  EXPECT_EQ(checkDirectory(path("plain")).text(), "Not a directory");
  EXPECT_EQ(checkDirectory(path("plain/below")).text(), "Not a directory");
}

TEST_F(PlatformTest, CreateExclusiveNeverSharesAName) {
  ::mode_t old = ::umask(0);
  Result<File> f = File::createExclusive(path("a"), 0644);
  ::umask(old);
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(fs::status(path("a")).permissions(), fs::perms(0644));

  put("taken", "keep");
  Result<File> again = File::createExclusive(path("taken"), 0644);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "File exists");
  std::ifstream in(path("taken"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

TEST_F(PlatformTest, WriteThenReadBack) {
  std::string data(100000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  {
    Result<File> f = File::createExclusive(path("f"), 0644);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->writeAll(data.data(), 60000).ok());
    ASSERT_TRUE(f->writeAll(data.data() + 60000, data.size() - 60000).ok());
    ASSERT_TRUE(f->sync().ok());
    ASSERT_TRUE(f->close().ok());
    EXPECT_FALSE(f->isOpen());
    EXPECT_FALSE(f->writeAll("x", 1).ok());
  }
  Result<File> r = File::openRead(path("f"));
  ASSERT_TRUE(r.ok());
  Result<std::int64_t> size = r->size();
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, static_cast<std::int64_t>(data.size()));
  std::string back;
  char buf[16384];
  for (;;) {
    Result<std::size_t> n = r->read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    back.append(buf, *n);
  }
  EXPECT_EQ(back, data);
  EXPECT_EQ(File::openRead(path("missing")).error().text(), "No such file or directory");
}

TEST_F(PlatformTest, RenameReplacesAndRemoveForgets) {
  put("new", "new");
  put("old", "old");
  ASSERT_TRUE(renameReplace(path("new"), path("old")).ok());
  EXPECT_FALSE(fs::exists(path("new")));
  std::ifstream in(path("old"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  EXPECT_TRUE(syncDirectory(dir_).ok());
  EXPECT_EQ(syncDirectory(path("missing")).text(), "No such file or directory");

  ASSERT_TRUE(removeFile(path("old")).ok());
  EXPECT_FALSE(fs::exists(path("old")));
  EXPECT_EQ(removeFile(path("old")).text(), "No such file or directory");
}

TEST_F(PlatformTest, ListMatchingWholeNameCaseSensitive) {
  for (const char* name : {"a.bin.p2p.0.tmp", ".h.bin.p2p.1.tmp", "b.bin", "c.tmp",
                           "A.BIN.P2P.0.TMP", "x.bin.p2p.0.tmp.old", "d1", "d2", "dx"}) {
    put(name, "");
  }
  struct Case {
    const char* pattern;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"*.bin.p2p.*.tmp", {".h.bin.p2p.1.tmp", "a.bin.p2p.0.tmp"}},
      {"d?", {"d1", "d2", "dx"}},
      {"d[0-9]", {"d1", "d2"}},
      {"*.BIN*", {"A.BIN.P2P.0.TMP"}},
      {"nothing*", {}},
  };
  for (const Case& c : cases) {
    Result<std::vector<std::string>> got = listMatching(dir_, c.pattern);
    ASSERT_TRUE(got.ok()) << c.pattern;
    std::sort(got->begin(), got->end());
    EXPECT_EQ(*got, c.names) << c.pattern;
  }
  EXPECT_EQ(listMatching(path("missing"), "*").error().text(), "No such file or directory");
}

}  // namespace
}  // namespace zb
