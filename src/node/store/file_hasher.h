// The SHA-256 of a file that is being written, worked out on a thread of
// its own that reads the bytes back behind the writer. Hashing then
// overlaps with receiving and writing instead of following each write on
// the receiving thread, and the writer never waits for it.
//
// The writer reports how far the file is written; the thread is woken once
// kStep bytes are waiting (or a digest is wanted) and reads them back, in
// blocks of kBlock, through a handle of its own, until less than a step is
// left. The bytes come from the page cache, where they were just put, so
// the memory a chunk holds beyond the file's is the one block. What is
// hashed is what the file holds.
//
// Threads: written(), peek() and finish() from one thread at a time (the
// receiving thread, later the committing one); cancel() from any thread at
// any moment. State::mu guards the counters, flags and outcome; it is a
// leaf. The thread holds the shared state and ends by itself once
// cancelled or finished.
#ifndef ZB_NODE_STORE_FILE_HASHER_H_
#define ZB_NODE_STORE_FILE_HASHER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/crypto.h"
#include "base/error.h"

namespace zb {

class FileHasher {
 public:
  // Bytes waiting before the thread is woken. Small enough that the rest
  // a commit waits for hashes in well under a millisecond, large enough
  // that a chunk costs a few dozen wake-ups.
  static constexpr std::int64_t kStep = 256 * 1024;
  // The thread's read buffer: four pieces of 16 KiB.
  static constexpr std::size_t kBlock = 64 * 1024;

  // Opens path for reading and starts the thread; an error when either
  // fails.
  static Result<std::unique_ptr<FileHasher>> start(const std::string& path);
  ~FileHasher();  // cancels
  FileHasher(const FileHasher&) = delete;
  FileHasher& operator=(const FileHasher&) = delete;

  // The first `bytes` bytes of the file are written (a count that only
  // grows). Cheap: wakes the thread only once a step is waiting.
  void written(std::int64_t bytes);
  // The digest of the first written() bytes, once the thread has read them
  // all; the thread goes on. An error when reading failed or the hasher
  // was cancelled or finished.
  Result<Digest> peek();
  // As peek(), and then the thread closes its handle and ends, before this
  // returns. Later calls fail.
  Result<Digest> finish();
  // Ends the thread, which closes its handle before this returns (at most
  // one block's read and hash later). Wakes a peek() or finish() that
  // waits. Idempotent.
  void cancel();

 private:
  struct State;
  explicit FileHasher(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Result<Digest> wait(bool last);
  static void run(const std::shared_ptr<State>& s);

  const std::shared_ptr<State> state_;
};

}  // namespace zb

#endif  // ZB_NODE_STORE_FILE_HASHER_H_
