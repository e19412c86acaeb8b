#include "node/store/file_hasher.h"

#include <algorithm>
#include <vector>

#include "base/sync.h"
#include "base/thread.h"
#include "platform/file.h"

namespace zb {

struct FileHasher::State {
  explicit State(File f) : file(std::move(f)) {}

  // The thread's side, each step under the lock.

  // Waits until there is something to do; returns how many bytes to read
  // next, or 0 when the thread is to end.
  std::int64_t nextRead() EXCLUDES(mu) {
    MutexLock g(mu);
    for (;;) {
      threadWaits = true;
      while (!due()) work.wait(mu);
      threadWaits = false;
      if (cancelled || (wanted && last && hashed == written)) return 0;
      if (hashed < written) return std::min<std::int64_t>(written - hashed, static_cast<std::int64_t>(kBlock));
    }
  }
  // Counts the bytes of a read that were hashed; false when the read
  // failed, which ends the thread.
  bool readDone(const Result<std::size_t>& n) EXCLUDES(mu) {
    MutexLock g(mu);
    if (!n.ok() || n.value() == 0) {
      failure = n.ok() ? makeError("file shorter than written") : n.error();
      return false;
    }
    hashed += static_cast<std::int64_t>(n.value());
    if (wanted && !last && hashed == written) caller.signalAll();
    return true;
  }
  // The thread has closed the file and touches nothing any more.
  void end() EXCLUDES(mu) {
    MutexLock g(mu);
    ended = true;
    caller.signalAll();
  }

  bool due() const REQUIRES(mu) {
    return cancelled || written - hashed >= kStep || (wanted && (last || hashed < written));
  }

  Mutex mu;
  CondVar work;    // the thread waits here
  CondVar caller;  // peek(), finish() and cancel() wait here
  std::int64_t written GUARDED_BY(mu) = 0;
  std::int64_t hashed GUARDED_BY(mu) = 0;
  bool wanted GUARDED_BY(mu) = false;  // a caller waits for hashed == written
  bool last GUARDED_BY(mu) = false;    // ...and then the thread ends
  bool cancelled GUARDED_BY(mu) = false;
  bool threadWaits GUARDED_BY(mu) = false;
  bool ended GUARDED_BY(mu) = false;  // the thread has closed the file
  Error failure GUARDED_BY(mu);       // a read failed; the thread ended
  // The thread's alone; a caller reads sha under mu once hashed has caught
  // up with written, which only that caller moves: the thread then waits
  // and cannot be touching it.
  File file;
  Sha256 sha;
};

Result<std::unique_ptr<FileHasher>> FileHasher::start(const std::string& path) {
  Result<File> file = File::openRead(path);
  if (!file.ok()) return file.error();
  auto state = std::make_shared<State>(std::move(*file));
  if (Error err = startThread([state] { run(state); })) return err;
  return std::unique_ptr<FileHasher>(new FileHasher(std::move(state)));
}

FileHasher::~FileHasher() { cancel(); }

void FileHasher::written(std::int64_t bytes) {
  State& s = *state_;
  MutexLock g(s.mu);
  s.written = bytes;
  if (s.threadWaits && s.written - s.hashed >= kStep) s.work.signal();
}

Result<Digest> FileHasher::peek() { return wait(false); }

Result<Digest> FileHasher::finish() { return wait(true); }

Result<Digest> FileHasher::wait(bool last) {
  State& s = *state_;
  MutexLock g(s.mu);
  if (s.ended) return s.failure ? s.failure : makeError("hasher ended");
  s.wanted = true;
  s.last = last;
  s.work.signal();
  while (!s.ended && (last || s.hashed != s.written)) s.caller.wait(s.mu);
  s.wanted = false;
  if (s.failure) return s.failure;
  if (s.cancelled || (s.ended && !last)) return makeError("hasher ended");
  // When last, the thread ended with everything hashed and touches sha no
  // more; otherwise it waits for new bytes.
  return s.sha.peek();
}

void FileHasher::cancel() {
  State& s = *state_;
  MutexLock g(s.mu);
  s.cancelled = true;
  s.work.signal();
  s.caller.signalAll();
  while (!s.ended) s.caller.wait(s.mu);
}

void FileHasher::run(const std::shared_ptr<State>& state) {
  State& s = *state;
  std::vector<std::uint8_t> block(kBlock);
  // The lock is given up across each read and hash, so that the writer
  // never waits for them.
  while (std::int64_t want = s.nextRead()) {
    Result<std::size_t> n = s.file.read(block.data(), static_cast<std::size_t>(want));
    if (n.ok() && *n > 0) s.sha.update(block.data(), *n);
    if (!s.readDone(n)) break;
  }
  s.file.close();
  s.end();
}

}  // namespace zb
