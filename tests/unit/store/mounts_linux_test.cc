// The store on a full disk and in a read-only directory, on real file
// systems. The caller runs as root, whom permission bits do not stop, so
// these tests mount a small tmpfs instead. Each test runs its body again in a
// child process with a private mount namespace; the namespace and every
// mount in it end with that child, so nothing reaches the host's mount
// table even when the child crashes.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "node/store/store.h"
#include "store/dir_files.h"

extern char** environ;

namespace zb {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kLimit = 9437184;
const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kFinal = kId + ".bin";

constexpr char kInsideVar[] = "ZB_TEST_PRIVATE_MOUNTS";
constexpr int kNoNamespace = 77;

bool insidePrivateMounts() { return std::getenv(kInsideVar) != nullptr; }

// Runs the current test again in a child with a private mount namespace and
// reports the child's verdict as this test's.
void rerunInPrivateMounts() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::string self = fs::read_symlink("/proc/self/exe");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kInsideVar) + "=1");
  std::vector<char*> argv = {self.data(), filter.data(), nullptr};
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) {
    // Only system calls from here on: another thread of the parent may have
    // held a library lock at the fork.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(kNoNamespace);
    }
    ::execve(self.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) {
    GTEST_SKIP() << "cannot make a private mount namespace (needs CAP_SYS_ADMIN), so no "
                    "file system can be mounted for this test";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the run in the private mount namespace failed (status " << status
      << "); its report is above";
}

class StoreMountTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& dir : mounts_) {
      ::umount2(dir.c_str(), MNT_DETACH);
      ::rmdir(dir.c_str());
    }
  }

  // Mounts a fresh tmpfs with the given options on a new directory and
  // makes that the storage directory.
  void mountTmpfs(const char* options) {
    std::string dir = ::testing::TempDir() + "zb-mount-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr) << std::strerror(errno);
    if (::mount("zb-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) != 0) {
      int err = errno;
      ::rmdir(dir.c_str());
      FAIL() << "mount tmpfs: " << std::strerror(err);
    }
    mounts_.push_back(dir);
    dir_ = dir;
  }
  void remountReadOnly() {
    ASSERT_EQ(::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void put(const std::string& name, const std::string& content) const { test::writeFile(path(name), content); }
  std::string content(const std::string& name) const { return test::readFile(path(name)); }
  std::vector<std::string> names() const { return test::fileNames(dir_); }

  std::string dir_;

 private:
  std::vector<std::string> mounts_;
};

TEST_F(StoreMountTest, FullDiskFailsTheWriteAndKeepsTheStoredChunk) {
  if (!insidePrivateMounts()) return rerunInPrivateMounts();
  ASSERT_NO_FATAL_FAILURE(mountTmpfs("size=256k"));
  put(kFinal, "older");
  Result<std::shared_ptr<Incoming>> r = newIncoming(dir_, kId, 1 << 20, kLimit);
  ASSERT_TRUE(r.ok()) << r.error().text();
  Incoming& in = **r;
  const std::string piece(16384, 'z');
  Error err;
  while (!err && in.got() < in.size()) {
    std::int64_t before = in.got();
    Result<bool> done = in.write(piece.data(), piece.size());
    if (!done.ok()) {
      err = done.error();
      EXPECT_EQ(in.got(), before);
    }
  }
  EXPECT_EQ(err.text(), "IO: write: No space left on device");
  in.discard();
  EXPECT_EQ(names(), std::vector<std::string>{kFinal});
  EXPECT_EQ(content(kFinal), "older");
}

TEST_F(StoreMountTest, NoRoomForANewFileFailsTheCreate) {
  if (!insidePrivateMounts()) return rerunInPrivateMounts();
  // Two inodes: the root directory and the stored chunk.
  ASSERT_NO_FATAL_FAILURE(mountTmpfs("nr_inodes=2"));
  put(kFinal, "older");
  Result<std::shared_ptr<Incoming>> r = newIncoming(dir_, kId, 3, kLimit);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "IO: create temp: No space left on device");
  EXPECT_EQ(names(), std::vector<std::string>{kFinal});
  EXPECT_EQ(content(kFinal), "older");
}

TEST_F(StoreMountTest, ReadOnlyDirectoryRefusesAndSweepsNothing) {
  if (!insidePrivateMounts()) return rerunInPrivateMounts();
  ASSERT_NO_FATAL_FAILURE(mountTmpfs("size=64k"));
  put(kFinal, "older");
  put(kId + ".bin.p2p.000000000000.tmp", "stale");
  ASSERT_NO_FATAL_FAILURE(remountReadOnly());
  Result<std::shared_ptr<Incoming>> r = newIncoming(dir_, kId, 3, kLimit);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "IO: create temp: Read-only file system");
  EXPECT_EQ(removeStaleTemps(dir_), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{kFinal, kId + ".bin.p2p.000000000000.tmp"}));
  EXPECT_EQ(content(kFinal), "older");
}

}  // namespace
}  // namespace zb
