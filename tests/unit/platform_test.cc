/*
 * Exercises the platform layer's path, file, directory and wildcard calls, mostly on real files in
 * a fresh directory for each test. Many files are put in place or read back through the fixture's
 * plain streams, so that a mistake in the layer cannot cancel itself out. Where the systems
 * differ, a check carries both the Linux and the Windows answer. The path joining and wildcard
 * tables touch no files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/fs.h"
#include "platform/wildcard.h"
#include "platform_fixture.h"
#include "system.h"

namespace zb {
namespace {

namespace fs = std::filesystem;
using test::kWindows;
using test::systemText;

using PlatformTest = test::PlatformDirTest;

TEST(JoinPath, Separators) {
  struct Case {
    const char* dir;
    const char* onLinux;
    const char* onWindows;
  };
  // A separator is added unless the directory already ends in one. A backslash is an ordinary name
  // byte on Linux, so a name ending in it still gets a slash there; on Windows either character
  // counts. An empty directory gets none, which would otherwise turn a relative name into one at
  // the root.
  const Case cases[] = {
      {"store", "store/a.bin", "store\\a.bin"},
      {"store/", "store/a.bin", "store/a.bin"},
      {"store\\", "store\\/a.bin", "store\\a.bin"},
      {"/", "/a.bin", "/a.bin"},
      {"C:", "C:/a.bin", "C:a.bin"},  // on Windows the drive's current directory
      {"", "a.bin", "a.bin"},
  };
  for (const Case& c : cases) EXPECT_EQ(joinPath(c.dir, "a.bin"), kWindows ? c.onWindows : c.onLinux) << c.dir;
}

TEST_F(PlatformTest, CheckDirectoryGivesTheReason) {
  put("plain", "x");
  EXPECT_TRUE(checkDirectory(dir_.str()).ok());
  EXPECT_EQ(checkDirectory(path("missing")).text(), systemText("No such file or directory", test::kWinFileNotFound));
  // Examining a file succeeds, so the reason is the system's "not a
  // directory" text.
  EXPECT_EQ(checkDirectory(path("plain")).text(), systemText("Not a directory", test::kWinDirectoryName));
  // Linux gives one reason both for a plain file and for a path that runs through one; Windows has
  // a different code for the second.
  EXPECT_EQ(checkDirectory(path("plain/below")).text(), systemText("Not a directory", test::kWinPathNotFound));
}

TEST_F(PlatformTest, CreateExclusiveNeverSharesAName) {
  // Windows renders the modes as its read-only flag: set without the
  // owner's write bit, and reported back as no write bit for anyone.
  struct Case {
    unsigned mode;
    fs::perms onLinux;
    fs::perms onWindows;
  };
  const Case cases[] = {
      {0644, fs::perms(0644), fs::perms(0666)},
      {0444, fs::perms(0444), fs::perms(0444)},
  };
  for (const Case& c : cases) {
    // The mode is written in decimal: 0644 gives mode420 and 0444 gives mode292. The names must
    // differ, since creating the same one twice fails.
    const std::string name = "mode" + std::to_string(c.mode);
    // Linux takes the process umask out of the mode at creation: under 077, 0644 would come back
    // as 0600 and the check would depend on who runs it.
    test::CreationMaskCleared unmasked;
    Result<File> f = File::createExclusive(path(name), c.mode);
    ASSERT_TRUE(f.ok()) << f.error().text();
    EXPECT_EQ(fs::status(test::fsPath(path(name))).permissions(), kWindows ? c.onWindows : c.onLinux) << c.mode;
  }

  put("taken", "keep");
  // Creation has to fail without truncating the file that has the name, or the word keep would be
  // gone.
  Result<File> again = File::createExclusive(path("taken"), 0644);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), systemText("File exists", test::kWinFileExists));
  EXPECT_EQ(content("taken"), "keep");
}

TEST_F(PlatformTest, WriteThenReadBack) {
  std::string data(100000, '\0');
  // As 7 is odd, the values run through all 256 bytes before repeating, among them zero, carriage
  // return and line feed, so a text-mode translation or a stop at a zero byte would show.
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
    // Zero bytes read means the end of the file. With this buffer the 100000 bytes take at least
    // seven reads, and one may fill only part of it, hence the append by count.
    if (*n == 0) break;
    back.append(buf, *n);
  }
  EXPECT_EQ(back, data);
  EXPECT_EQ(File::openRead(path("missing")).error().text(),
            systemText("No such file or directory", test::kWinFileNotFound));
}

TEST_F(PlatformTest, NamesAreUtf8) {
  const std::string name = "caf\xc3\xa9-\xe2\x82\xac.bin";  // "café-€.bin"
  Result<File> f = File::createExclusive(path(name), 0644);
  ASSERT_TRUE(f.ok()) << f.error().text();
  ASSERT_TRUE(f->writeAll("x", 1).ok());
  ASSERT_TRUE(f->close().ok());
  EXPECT_TRUE(fs::exists(test::fsPath(path(name))));
  // The star has to cover the five bytes of the two non-ASCII characters, and the listing has to
  // return the very same UTF-8.
  Result<std::vector<std::string>> listed = listRegularMatching(dir_.str(), "caf*");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, std::vector<std::string>{name});
  EXPECT_TRUE(File::openRead(path(name)).ok());
  EXPECT_TRUE(removeFile(path(name)).ok());
}

TEST_F(PlatformTest, RenameReplacesAndRemoveForgets) {
  put("new", "new");
  put("old", "old");
  ASSERT_TRUE(renameReplace(path("new"), path("old"), path("spare")).ok());
  EXPECT_FALSE(fs::exists(path("new")));
  EXPECT_EQ(content("old"), "new");
  EXPECT_TRUE(syncDirectory(dir_.str()).ok());
  EXPECT_EQ(syncDirectory(path("missing")).text(), systemText("No such file or directory", test::kWinFileNotFound));

  ASSERT_TRUE(removeFile(path("old")).ok());
  EXPECT_FALSE(fs::exists(path("old")));
  EXPECT_EQ(removeFile(path("old")).text(), systemText("No such file or directory", test::kWinFileNotFound));
}

// A chunk being served must not make a commit of the same name fail: the
// reader keeps the file it opened, and the name gets the new one.
TEST_F(PlatformTest, RenameReplacesAFileAReaderHoldsOpen) {
  put("final", "served");
  put("tmp", "committed");
  // The reader must open before the rename to be bound to the old file; opened afterwards, the
  // name would yield committed.
  Result<File> reader = File::openRead(path("final"));
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(renameReplace(path("tmp"), path("final"), path("spare")).ok());
  char buf[16];
  Result<std::size_t> n = reader->read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "served");
  ASSERT_TRUE(reader->close().ok());
  EXPECT_EQ(content("final"), "committed");
  EXPECT_FALSE(fs::exists(path("tmp")));
}

TEST_F(PlatformTest, ListRegularMatchingWholeNameCaseSensitive) {
  // Windows names ignore case, so no two of these may differ in case only.
  for (const char* name : {"a.bin.p2p.0.tmp", ".h.bin.p2p.1.tmp", "b.bin", "c.tmp", "E.BIN.P2P.0.TMP",
                           "x.bin.p2p.0.tmp.old", "d1", "d2", "dx"}) {
    put(name, "");
  }
  struct Case {
    const char* pattern;
    std::vector<std::string> names;
  };
  // The whole name must match, so x.bin.p2p.0.tmp.old is left out although it begins like a match.
  // A leading dot is not special: the star takes .h as readily as a.
  const Case cases[] = {
      {"*.bin.p2p.*.tmp", {".h.bin.p2p.1.tmp", "a.bin.p2p.0.tmp"}},
      {"d?", {"d1", "d2", "dx"}},
      {"d[0-9]", {"d1", "d2"}},
      {"*.BIN*", {"E.BIN.P2P.0.TMP"}},
      {"nothing*", {}},
  };
  for (const Case& c : cases) {
    Result<std::vector<std::string>> got = listRegularMatching(dir_.str(), c.pattern);
    ASSERT_TRUE(got.ok()) << c.pattern;
    // A directory lists its names in no promised order, so they are sorted as the rows are, with
    // the dot before the letters.
    std::sort(got->begin(), got->end());
    EXPECT_EQ(*got, c.names) << c.pattern;
  }
  EXPECT_EQ(listRegularMatching(path("missing"), "*").error().text(),
            systemText("No such file or directory", test::kWinPathNotFound));
}

TEST(Wildcard, MatchesLikeTheShell) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // The pattern must use up the whole name: a*b*c fails on abcab because ab is left after the c. A
  // star may have to give way more than once, as *a does on banana, whose first a is not the last
  // byte. In the last row the dot after p2p is already spent, so the remaining tmp cannot supply
  // the one that .tmp needs.
  const Case cases[] = {
      {"*", "", true},
      {"*", "anything", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "abcab", false},
      {"*.tmp", "x.tmp.old", false},
      {"*a", "banana", true},
      {"?", "", false},
      {"??", "ab", true},
      {"[abc]", "b", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"[]]", "]", true},
      {"[!]]", "]", false},
      {"[a-]", "-", true},
      {"[", "[", true},     // unclosed: an ordinary byte
      {"[ab", "[ab", true},
      {"\\*", "*", true},   // escaped: literal
      {"\\*", "x", false},
      {"[\\]]", "]", true},
      {"A*", "a", false},   // case matters
      {"*.bin.p2p.*.tmp", "x.bin.p2p.abc.tmp", true},
      {"*.bin.p2p.*.tmp", "x.bin.p2p.tmp", false},
  };
  for (const Case& c : cases) EXPECT_EQ(matchWildcard(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

}  // namespace
}  // namespace zb
