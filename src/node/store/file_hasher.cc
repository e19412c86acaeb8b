#include "node/store/file_hasher.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/thread.h"
#include "platform/file.h"

namespace zb {

struct FileHasher::State {
  explicit State(File f) : file(std::move(f)) {}

  std::mutex mu;
  std::condition_variable work;    // the thread waits here
  std::condition_variable caller;  // peek(), finish() and cancel() wait here
  std::int64_t written = 0;        // guarded by mu
  std::int64_t hashed = 0;         // guarded by mu
  bool wanted = false;             // guarded by mu: a caller waits for hashed == written
  bool last = false;               // guarded by mu: ...and then the thread ends
  bool cancelled = false;          // guarded by mu
  bool threadWaits = false;        // guarded by mu
  bool ended = false;              // guarded by mu: the thread has closed the file
  Error failure;                   // guarded by mu: a read failed; the thread ended
  // The thread's alone; a caller reads sha under mu once hashed has caught
  // up with written, which only that caller moves: the thread then waits
  // and cannot be touching it.
  File file;
  Sha256 sha;

  bool due() const {
    return cancelled || written - hashed >= kStep || (wanted && (last || hashed < written));
  }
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
  std::lock_guard<std::mutex> lock(s.mu);
  s.written = bytes;
  if (s.threadWaits && s.written - s.hashed >= kStep) s.work.notify_one();
}

Result<Digest> FileHasher::peek() { return wait(false); }

Result<Digest> FileHasher::finish() { return wait(true); }

Result<Digest> FileHasher::wait(bool last) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.ended) return s.failure ? s.failure : makeError("hasher ended");
  s.wanted = true;
  s.last = last;
  s.work.notify_one();
  s.caller.wait(lock, [&] { return s.ended || (!last && s.hashed == s.written); });
  s.wanted = false;
  if (s.failure) return s.failure;
  if (s.cancelled || (s.ended && !last)) return makeError("hasher ended");
  // When last, the thread ended with everything hashed and touches sha no
  // more; otherwise it waits for new bytes.
  return s.sha.peek();
}

void FileHasher::cancel() {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  s.cancelled = true;
  s.work.notify_one();
  s.caller.notify_all();
  s.caller.wait(lock, [&] { return s.ended; });
}

void FileHasher::run(const std::shared_ptr<State>& state) {
  State& s = *state;
  std::vector<std::uint8_t> block(kBlock);
  std::unique_lock<std::mutex> lock(s.mu);
  for (;;) {
    s.threadWaits = true;
    s.work.wait(lock, [&] { return s.due(); });
    s.threadWaits = false;
    if (s.cancelled || (s.wanted && s.last && s.hashed == s.written)) break;
    if (s.hashed == s.written) continue;
    std::int64_t want = std::min<std::int64_t>(s.written - s.hashed, static_cast<std::int64_t>(kBlock));
    lock.unlock();
    Result<std::size_t> n = s.file.read(block.data(), static_cast<std::size_t>(want));
    if (n.ok() && *n > 0) s.sha.update(block.data(), *n);
    lock.lock();
    if (!n.ok() || *n == 0) {
      s.failure = n.ok() ? makeError("file shorter than written") : n.error();
      break;
    }
    s.hashed += static_cast<std::int64_t>(*n);
    if (s.wanted && !s.last && s.hashed == s.written) s.caller.notify_all();
  }
  lock.unlock();
  s.file.close();
  lock.lock();
  s.ended = true;
  s.caller.notify_all();
}

}  // namespace zb
