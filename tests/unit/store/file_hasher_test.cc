#include "node/store/file_hasher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/hex.h"

namespace zb {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kStep = FileHasher::kStep;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 11);
  return s;
}

class FileHasherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsigned char rnd[6];
    ASSERT_FALSE(randomBytes(rnd, sizeof rnd));
    path_ = (fs::temp_directory_path() / ("zb-hasher-" + hexEncode(rnd, sizeof rnd))).string();
    restart();
  }
  void TearDown() override {
    out_.close();
    fs::remove(path_);
  }
  // An empty file, written from the start.
  void restart() {
    out_.close();
    out_.open(path_, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out_.good());
  }
  void append(const char* data, std::size_t n) {
    out_.write(data, static_cast<std::streamsize>(n));
    out_.flush();
    ASSERT_TRUE(out_.good());
  }
  std::unique_ptr<FileHasher> start() {
    Result<std::unique_ptr<FileHasher>> h = FileHasher::start(path_);
    EXPECT_TRUE(h.ok()) << h.error().text();
    return h.ok() ? std::move(*h) : nullptr;
  }

  std::string path_;
  std::ofstream out_;
};

// Writes around the step that wakes the thread and the block it reads, a
// digest part-way (which must wake a thread that no step woke, and must not
// disturb the running hash), and the end.
TEST_F(FileHasherTest, DigestIsOfTheBytesWrittenSoFar) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> writes;
    std::size_t peekAfter;  // writes before a digest part-way; past the end: none
  };
  const std::vector<Case> cases = {
      {"nothing", {}, 1},
      {"one byte", {1}, 1},
      {"less than a step, digest at once", {100}, 1},
      {"one step exactly", {kStep}, 1},
      {"steps and a rest, unaligned", {kStep - 1, 2, kStep + 65537, 3}, 2},
      {"pieces of 16 KiB", std::vector<std::int64_t>(200, 16384), 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    std::unique_ptr<FileHasher> h = start();
    ASSERT_NE(h, nullptr);
    std::int64_t total = 0;
    for (std::int64_t n : c.writes) total += n;
    const std::string data = pattern(static_cast<std::size_t>(total));
    std::int64_t at = 0;
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      if (i == c.peekAfter) {
        Result<Digest> mid = h->peek();
        ASSERT_TRUE(mid.ok()) << mid.error().text();
        EXPECT_EQ(*mid, sha256(std::string_view(data.data(), static_cast<std::size_t>(at))));
      }
      append(data.data() + at, static_cast<std::size_t>(c.writes[i]));
      at += c.writes[i];
      h->written(at);
    }
    Result<Digest> d = h->finish();
    ASSERT_TRUE(d.ok()) << d.error().text();
    EXPECT_EQ(*d, sha256(data));
    EXPECT_FALSE(h->finish().ok());
    EXPECT_FALSE(h->peek().ok());
  }
}

// A file that holds less than the writer reported (cut short behind its
// back) is an error, not a digest of what happened to be there.
TEST_F(FileHasherTest, FileShorterThanWrittenFails) {
  const std::string data = pattern(1000);
  append(data.data(), data.size());
  std::unique_ptr<FileHasher> h = start();
  ASSERT_NE(h, nullptr);
  h->written(2000);
  Result<Digest> d = h->finish();
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().text(), "file shorter than written");
}

TEST_F(FileHasherTest, MissingFileFailsToStart) {
  Result<std::unique_ptr<FileHasher>> h = FileHasher::start(path_ + ".missing");
  EXPECT_FALSE(h.ok());
}

}  // namespace
}  // namespace zb
