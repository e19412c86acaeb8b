// What Windows users' machines do to files and the node must live with:
// other programs (scanners, indexers, sync clients) holding fresh files for
// a moment, and storage folders deeper than MAX_PATH.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/fs.h"
#include "platform_fixture.h"
#include "system.h"

namespace zb {
namespace {

using namespace std::chrono_literals;

// Opens a file for reading the way a scanner does, by default at its worst:
// no sharing at all, so nobody may read, write, rename or remove it
// meanwhile. Lets go after the given time, or when the object goes away.
class Holder {
 public:
  Holder(const std::string& path, std::chrono::milliseconds hold, DWORD share = 0) {
    std::wstring wide = std::filesystem::path(test::fsPath(path)).wstring();
    h_ = CreateFileW(wide.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h_, INVALID_HANDLE_VALUE) << "cannot hold " << path << ": " << GetLastError();
    if (hold.count() > 0) thread_ = std::thread([this, hold] {
        std::this_thread::sleep_for(hold);
        release();
      });
  }
  ~Holder() {
    if (thread_.joinable()) thread_.join();
    release();
  }
  void release() {
    HANDLE h = InterlockedExchangePointer(&h_, INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }

 private:
  HANDLE volatile h_ = INVALID_HANDLE_VALUE;
  std::thread thread_;
};

using HeldFileTest = test::PlatformDirTest;

// A commit meets a final file or a temporary file that another program
// holds for about a second: it waits and succeeds. Holders that share
// renaming and removal but not writing, on both files, send the commit down
// the way that parks the final file aside.
TEST_F(HeldFileTest, CommitWaitsForAHolderThatLetsGo) {
  constexpr DWORD kReadDelete = FILE_SHARE_READ | FILE_SHARE_DELETE;
  struct Case {
    std::vector<const char*> held;
    DWORD share;
  };
  for (const Case& c : {Case{{"final"}, 0}, Case{{"tmp"}, 0}, Case{{"final", "tmp"}, kReadDelete}}) {
    SCOPED_TRACE(std::string(c.held.front()) + " share " + std::to_string(c.share));
    put("final", "old");
    put("tmp", "new");
    {
      std::vector<std::unique_ptr<Holder>> holders;
      for (const char* name : c.held) holders.push_back(std::make_unique<Holder>(path(name), 1000ms, c.share));
      Error err = renameReplace(path("tmp"), path("final"), path("spare"));
      EXPECT_TRUE(err.ok()) << err.text();
    }
    EXPECT_EQ(content("final"), "new");
    EXPECT_FALSE(exists("tmp"));
    EXPECT_FALSE(exists("spare"));
  }
}

// Held for good: the commit fails in about two seconds, and nothing stored
// is lost: the final file keeps what it had, the new one is still there.
TEST_F(HeldFileTest, CommitAgainstAHolderThatStaysFailsWithNothingLost) {
  put("final", "old");
  put("tmp", "new");
  Holder h(path("final"), 0ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(renameReplace(path("tmp"), path("final"), path("spare")).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  h.release();
  EXPECT_EQ(content("final"), "old");
  EXPECT_EQ(content("tmp"), "new");
  EXPECT_FALSE(exists("spare"));
}

TEST_F(HeldFileTest, RemoveAndOpenWaitForAHolderThatLetsGo) {
  put("served", "bytes");
  {
    Holder h(path("served"), 1000ms);
    Result<File> f = File::openRead(path("served"));
    ASSERT_TRUE(f.ok()) << f.error().text();
  }
  put("stale", "x");
  {
    Holder h(path("stale"), 1000ms);
    Error err = removeFile(path("stale"));
    EXPECT_TRUE(err.ok()) << err.text();
  }
  EXPECT_FALSE(exists("stale"));
}

// A chunk's name that turns out to be a directory is refused as no regular
// file, not waited for as if another program held it.
TEST_F(HeldFileTest, OpeningADirectoryIsRefusedAsNotRegular) {
  std::filesystem::create_directory(test::fsPath(path("dir.bin")));
  Result<File> f = File::openRead(path("dir.bin"));
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().code(), kNotRegularFile) << f.error().text();
}

// A storage folder whose paths pass MAX_PATH: every file call the node
// makes there works with the plain path it was given.
TEST(LongPath, EveryFileCallWorksBeyondMaxPath) {
  test::TempDir base("zb-long-");
  std::string dir = base.str();
  while (dir.size() < 250) dir = joinPath(dir, std::string(40, 'd'));
  std::filesystem::create_directories(test::fsPath(dir));
  ASSERT_TRUE(checkDirectory(dir).ok());
  const std::string tmp = joinPath(dir, "0123456789abcdef0123456789abcdef.bin.p2p.000000000000.tmp");
  const std::string fin = joinPath(dir, "0123456789abcdef0123456789abcdef.bin");
  ASSERT_GT(fin.size(), std::size_t{MAX_PATH});

  Result<File> f = File::createExclusive(tmp, 0644);
  ASSERT_TRUE(f.ok()) << f.error().text();
  ASSERT_TRUE(f->writeAll("chunk", 5).ok());
  ASSERT_TRUE(f->sync().ok());
  ASSERT_TRUE(f->close().ok());
  Error renamed = renameReplace(tmp, fin, joinPath(dir, "spare"));
  ASSERT_TRUE(renamed.ok()) << renamed.text();
  Result<std::vector<std::string>> names = listRegularMatching(dir, "*.bin");
  ASSERT_TRUE(names.ok()) << names.error().text();
  EXPECT_EQ(names->size(), 1u);
  Result<File> r = File::openRead(fin);
  ASSERT_TRUE(r.ok()) << r.error().text();
  char buf[8];
  Result<std::size_t> n = r->read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "chunk");
  ASSERT_TRUE(r->close().ok());
  EXPECT_TRUE(removeFile(fin).ok());
}

}  // namespace
}  // namespace zb
