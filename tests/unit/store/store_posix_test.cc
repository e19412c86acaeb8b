// Store cases that need a POSIX system to provoke a failure.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "node/store/store.h"

namespace zb {
namespace {

namespace fs = std::filesystem;

const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Sets a file-size limit for the life of the object, with the signal that
// passing it raises ignored, so that a write past it fails with EFBIG as a
// write to a full disk fails with ENOSPC.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : oldSignal_(std::signal(SIGXFSZ, SIG_IGN)) {
    getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit small = old_;
    small.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldSignal_);
  }
  bool ok() const { return ok_; }

 private:
  void (*oldSignal_)(int);
  struct rlimit old_ {};
  bool ok_ = false;
};

// A write the system refuses leaves the count and the hash where they were,
// and the record is then discarded without a trace.
TEST(StorePosix, FailedWriteLeavesCountAndHash) {
  std::string dir = ::testing::TempDir() + "zb-store-posix-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  Result<std::shared_ptr<Incoming>> r = newIncoming(dir, kId, 1 << 20, 9437184);
  ASSERT_TRUE(r.ok()) << r.error().text();
  Incoming& in = **r;
  ASSERT_TRUE(in.write("a", 1).ok());
  Result<bool> failed = false;
  {
    FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.ok());
    const std::string piece(8192, 'z');
    failed = in.write(piece.data(), piece.size());
  }
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "IO: write: File too large");
  EXPECT_EQ(in.got(), 1);
  EXPECT_EQ(in.sum(), "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
  in.discard();
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_EQ(in.sum(), "");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zb
