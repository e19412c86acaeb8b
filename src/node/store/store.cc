#include "node/store/store.h"

#include <utility>

#include "base/hex.h"
#include "node/store/chunk_id.h"
#include "platform/fs.h"

namespace zb {

namespace {

// Every temporary name carries this infix and suffix.
constexpr std::string_view kTempInfix = ".bin.p2p.";
constexpr std::string_view kTempSuffix = ".tmp";

// 48 random bits per name, so no registry of names in use is needed; the
// exclusive create turns an unlikely collision into an error.
constexpr std::size_t kRandomBytes = 6;

// Writeback of the received bytes starts after every this many, so the disk
// works while the rest arrives and the flush in commit has little left to
// do. Small enough to spread the work, large enough to give the disk long
// writes.
constexpr std::int64_t kWritebackStep = 1 << 20;

Error ioError(std::string_view step, const Error& err) {
  return codedError("IO", wrapError(std::string(step) + ": ", err));
}

// A fresh temporary name for chunk id (lower case) in storageDir.
Result<std::string> tempPath(std::string_view storageDir, const std::string& id) {
  unsigned char rnd[kRandomBytes];
  if (Error err = randomBytes(rnd, sizeof rnd)) return ioError("random", err);
  std::string name = id;
  name += kTempInfix;
  name += hexEncode(rnd, sizeof rnd);
  name += kTempSuffix;
  return joinPath(storageDir, name);
}

}  // namespace

Incoming::Incoming(std::string storageDir, std::string chunkID, std::int64_t size,
                   std::string tmpPath, std::string finalPath, File file,
                   std::unique_ptr<FileHasher> hash)
    : storageDir_(std::move(storageDir)),
      chunkID_(std::move(chunkID)),
      size_(size),
      tmpPath_(std::move(tmpPath)),
      finalPath_(std::move(finalPath)),
      hash_(std::move(hash)),
      file_(std::move(file)) {}

Result<std::shared_ptr<Incoming>> newIncoming(std::string_view storageDir, std::string_view chunkId,
                                              std::int64_t size, std::int64_t limit) {
  if (!isChunkId(chunkId)) return codedError("PROTOCOL", "bad chunk id");
  if (size <= 0 || size > limit) {
    return codedError("SIZE", "size " + std::to_string(size) + " out of range (max " +
                                  std::to_string(limit) + ")");
  }
  std::string id = toLowerAscii(chunkId);
  Result<std::string> tmpPath = tempPath(storageDir, id);
  if (!tmpPath.ok()) return tmpPath.error();
  Result<File> file = File::createExclusive(*tmpPath, 0644);
  if (!file.ok()) return ioError("create temp", file.error());
  Result<std::unique_ptr<FileHasher>> hash = FileHasher::start(*tmpPath);
  if (!hash.ok()) {
    file->close();
    removeFile(*tmpPath);
    return ioError("hasher", hash.error());
  }
  std::string finalPath = joinPath(storageDir, id + ".bin");
  return std::shared_ptr<Incoming>(new Incoming(std::string(storageDir), std::move(id), size,
                                                std::move(*tmpPath), std::move(finalPath),
                                                std::move(file.value()), std::move(*hash)));
}

Result<bool> Incoming::write(const void* data, std::size_t len) {
  if (len > static_cast<std::uint64_t>(size_ - got_)) {
    return codedError("PROTOCOL", "more bytes than announced (" +
                                      std::to_string(static_cast<std::uint64_t>(got_) + len) +
                                      " > " + std::to_string(size_) + ")");
  }
  {
    MutexLock lock(mu_);
    if (!file_.isOpen()) return ioError("write", makeError("file closed"));
    if (Error err = file_.writeAll(data, len)) return ioError("write", err);
    std::int64_t end = got_ + static_cast<std::int64_t>(len);
    if (end - writebackFrom_ >= kWritebackStep) {
      file_.startWriteback(writebackFrom_, end - writebackFrom_);
      writebackFrom_ = end;
    }
  }
  got_ += static_cast<std::int64_t>(len);
  hash_->written(got_);
  return got_ == size_;
}

std::string Incoming::sum() const {
  Result<Digest> d = hash_->peek();
  return d.ok() ? hexEncode(d->data(), d->size()) : std::string();
}

Error Incoming::commit(const AllowedChunk& expected) {
  File file;
  {
    MutexLock lock(mu_);
    if (finished_) return codedError("PROTOCOL", "already finished");
    finished_ = true;
    file = std::move(file_);
  }
  // Nothing is written any more: the thread has only to catch up, and it
  // has closed its handle before the file is renamed or removed.
  Result<Digest> digest = hash_->finish();
  if (size_ != expected.Size) {
    drop(std::move(file));
    return codedError("SIZE", "size " + std::to_string(size_) + ", allowed " +
                                  std::to_string(expected.Size));
  }
  if (!digest.ok()) {
    drop(std::move(file));
    return ioError("hash", digest.error());
  }
  if (toLowerAscii(expected.SHA256) != hexEncode(digest->data(), digest->size())) {
    drop(std::move(file));
    return codedError("HASH", "hash mismatch");
  }
  if (Error err = file.sync()) {
    drop(std::move(file));
    return ioError("fsync", err);
  }
  if (Error err = file.close()) {
    removeFile(tmpPath_);
    return ioError("close", err);
  }
  // The spare has the form of a temporary name, so that the start-up sweep
  // removes one a crash left behind.
  Result<std::string> spare = tempPath(storageDir_, chunkID_);
  if (!spare.ok()) {
    removeFile(tmpPath_);
    return spare.error();
  }
  if (Error err = renameReplace(tmpPath_, finalPath_, *spare)) {
    removeFile(tmpPath_);
    return ioError("rename", err);
  }
  // Without this a power loss can drop the new name although the chunk was
  // already reported stored. The final file stays when it fails: its
  // contents are verified and flushed, only its name may not survive, and
  // the caller reports a failure so the sender tries again.
  if (Error err = syncDirectory(storageDir_)) return ioError("sync dir", err);
  return Error();
}

void Incoming::discard() {
  File file;
  {
    MutexLock lock(mu_);
    if (finished_) return;
    finished_ = true;
    file = std::move(file_);
  }
  hash_->cancel();
  drop(std::move(file));
}

void Incoming::drop(File file) {
  file.close();
  removeFile(tmpPath_);
}

namespace {

// Exactly the names newIncoming gives: a lower-case chunk id, the infix, 12
// lower-case hex digits, the suffix. The directory may hold files of others
// that merely look alike ("notes.bin.p2p.keep.tmp"); those are not ours to
// remove.
std::string tempNamePattern() {
  auto hex = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "[0-9a-f]";
    return out;
  };
  std::string id = hex(8) + "-" + hex(4) + "-" + hex(4) + "-" + hex(4) + "-" + hex(12);
  return id + std::string(kTempInfix) + hex(2 * kRandomBytes) + std::string(kTempSuffix);
}

}  // namespace

int removeStaleTemps(const std::string& storageDir) {
  Result<std::vector<std::string>> names = listRegularMatching(storageDir, tempNamePattern());
  if (!names.ok()) return 0;
  int removed = 0;
  for (const std::string& name : *names) {
    if (removeFile(joinPath(storageDir, name)).ok()) ++removed;
  }
  return removed;
}

}  // namespace zb
