// Receiving and committing a 9 MiB chunk in 16384-byte pieces, against a
// plain write and fsync of the same bytes in the same run and directory.
//
// The store's time splits into receiving (each piece written; the hash is
// worked out on the chunk's own thread meanwhile) and committing (waiting
// for the hash and checking it, fsync, close, rename, directory flush).
// Hashing alone and the rename plus directory flush that follows a plain
// write and fsync are timed on their own over the same bytes. Rounds
// alternate which of store and plain goes first, so neither always meets a
// disk the other has just busied.
//
// The CPU time of both (user + system, every thread of this process, the
// hashing thread included) is printed per GiB as well: on a machine whose
// cores are busy with other work, the hashing thread may find no core to
// run on beside the writer, and the time figures then show the machine's
// load as much as the store.
//
// The files go to a scratch directory beside this program, on the disk the
// build lives on, and are removed at the end.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/hex.h"
#include "node/store/store.h"
#include "platform/fs.h"

namespace zb {
namespace {

constexpr std::int64_t kChunk = 9437184;
constexpr std::size_t kPiece = 16384;
constexpr int kRounds = 50;
const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string scratch;  // removed on every way out

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_store: %s\n", what.c_str());
  if (!scratch.empty()) std::filesystem::remove_all(scratch);
  std::exit(1);
}

struct Totals {
  Clock::duration storeReceive{}, storeCommit{};
  Clock::duration plainWrite{}, plainFsync{};
  Clock::duration hash{}, dirFlush{};
  double storeCpu = 0, plainCpu = 0;  // seconds
};

double cpuSeconds() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

void storeOnce(const std::string& dir, const std::vector<char>& data, const std::string& sha,
               Totals& t) {
  double cpu0 = cpuSeconds();
  Clock::time_point t0 = Clock::now();
  Result<std::shared_ptr<Incoming>> in = newIncoming(dir, kId, kChunk, kChunk);
  if (!in.ok()) die(in.error().text());
  for (std::size_t off = 0; off < data.size(); off += kPiece) {
    Result<bool> done = (*in)->write(data.data() + off, kPiece);
    if (!done.ok()) die(done.error().text());
  }
  Clock::time_point t1 = Clock::now();
  if (Error err = (*in)->commit({kId, kChunk, sha})) die(err.text());
  Clock::time_point t2 = Clock::now();
  t.storeCpu += cpuSeconds() - cpu0;
  t.storeReceive += t1 - t0;
  t.storeCommit += t2 - t1;
  removeFile(joinPath(dir, kId + ".bin"));
}

// The baseline uses the system calls directly, not the platform layer.
void plainOnce(const std::string& dir, const std::vector<char>& data, Totals& t) {
  std::string path = joinPath(dir, "plain.tmp");
  double cpu0 = cpuSeconds();
  Clock::time_point t0 = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) die("open plain file failed");
  for (std::size_t off = 0; off < data.size(); off += kPiece) {
    if (::write(fd, data.data() + off, kPiece) != static_cast<ssize_t>(kPiece)) die("write failed");
  }
  Clock::time_point t1 = Clock::now();
  if (::fsync(fd) != 0 || ::close(fd) != 0) die("fsync or close failed");
  Clock::time_point t2 = Clock::now();
  t.plainCpu += cpuSeconds() - cpu0;
  // What a commit adds after its fsync to keep the new name.
  std::string finalPath = joinPath(dir, "plain.bin");
  if (Error err = renameReplace(path, finalPath, joinPath(dir, "plain.spare"))) die(err.text());
  if (Error err = syncDirectory(dir)) die(err.text());
  Clock::time_point t3 = Clock::now();
  t.plainWrite += t1 - t0;
  t.plainFsync += t2 - t1;
  t.dirFlush += t3 - t2;
  removeFile(finalPath);
}

void hashOnce(const std::vector<char>& data, Totals& t) {
  Clock::time_point t0 = Clock::now();
  Sha256 h;
  for (std::size_t off = 0; off < data.size(); off += kPiece) h.update(data.data() + off, kPiece);
  h.peek();
  t.hash += Clock::now() - t0;
}

void print(const char* name, double value, const char* unit) {
  std::printf("%s: %.2f %s\n", name, value, unit);
}

int run() {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  std::string dir = joinPath(self, "store-bench-XXXXXX");
  if (::mkdtemp(dir.data()) == nullptr) die("cannot make a scratch directory");
  scratch = dir;

  std::vector<char> data(kChunk);
  if (Error err = randomBytes(data.data(), data.size())) die(err.text());
  Digest d = sha256(std::string_view(data.data(), data.size()));
  std::string sha = hexEncode(d.data(), d.size());

  Totals warm, t;
  storeOnce(dir, data, sha, warm);
  plainOnce(dir, data, warm);
  for (int round = 0; round < kRounds; ++round) {
    if (round % 2 == 0) {
      storeOnce(dir, data, sha, t);
      plainOnce(dir, data, t);
    } else {
      plainOnce(dir, data, t);
      storeOnce(dir, data, sha, t);
    }
    hashOnce(data, t);
  }
  std::filesystem::remove_all(dir);

  const double mb = static_cast<double>(kChunk) * kRounds / 1e6;
  const double perChunkMs = 1000.0 / kRounds;
  double store = seconds(t.storeReceive + t.storeCommit);
  double plain = seconds(t.plainWrite + t.plainFsync);
  const double gib = static_cast<double>(kChunk) * kRounds / (1 << 30);
  print("store_throughput", mb / store, "MB/s");
  print("plain_write_fsync_throughput", mb / plain, "MB/s");
  print("store_over_plain_throughput", plain / store, "x");
  print("store_time_over_plain", (store / plain - 1) * 100, "%");
  print("store_cpu", t.storeCpu / gib, "s/GiB");
  print("plain_write_fsync_cpu", t.plainCpu / gib, "s/GiB");
  print("store_receive", seconds(t.storeReceive) * perChunkMs, "ms/chunk");
  print("store_commit", seconds(t.storeCommit) * perChunkMs, "ms/chunk");
  print("store_commit_dir_flush_part", seconds(t.dirFlush) * perChunkMs, "ms/chunk");
  print("store_commit_hash_wait_fsync_rename_part", seconds(t.storeCommit - t.dirFlush) * perChunkMs, "ms/chunk");
  print("plain_write", seconds(t.plainWrite) * perChunkMs, "ms/chunk");
  print("plain_fsync", seconds(t.plainFsync) * perChunkMs, "ms/chunk");
  print("hash_alone", seconds(t.hash) * perChunkMs, "ms/chunk");
  print("hash_throughput", mb / seconds(t.hash), "MB/s");
  return 0;
}

}  // namespace
}  // namespace zb

int main() { return zb::run(); }
