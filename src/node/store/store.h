// The chunk store: every chunk the node holds is one file in the storage
// directory, named by its lower-case chunk id followed by ".bin".
//
// A chunk being received goes into a temporary file of its own,
// "<id>.bin.p2p.<12 random hex digits>.tmp" in the same directory, while a
// SHA-256 is computed over the bytes as they arrive, on a thread of the
// chunk's own that reads them back (see file_hasher.h). Committing waits for
// the hash and checks it and the size, then flushes the file, renames it
// over the final name and flushes the directory, in that order, so a final
// file exists only complete, verified and durable. A crash leaves at most
// temporary files, which removeStaleTemps() clears at the next start. Two
// receptions of one chunk never share a file; the later successful rename
// wins the final name.
//
// Every failure is a coded error: PROTOCOL, SIZE, HASH or IO.
#ifndef ZB_NODE_STORE_STORE_H_
#define ZB_NODE_STORE_STORE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"
#include "node/store/file_hasher.h"
#include "platform/file.h"

namespace zb {

// A chunk as the agent allows it, or as a receiver expects it to arrive.
struct AllowedChunk {
  std::string ChunkID;
  std::int64_t Size = 0;
  std::string SHA256;  // 64 hexadecimal digits, either case
};

// One chunk being received into its temporary file.
//
// Threads: the record is driven by one thread at a time. write() runs on the
// thread that receives the chunk; the receiver stops writing before it hands
// the record to the task that calls sum() and commit(), so write and commit
// never overlap. discard() alone may come from any thread at any moment,
// also while a write is under way (a link closing while its chunk arrives).
class Incoming {
 public:
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;

  const std::string& chunkID() const { return chunkID_; }  // lower case
  std::int64_t size() const { return size_; }
  const std::string& tmpPath() const { return tmpPath_; }
  const std::string& finalPath() const { return finalPath_; }
  // Bytes written so far. Receiving thread only.
  std::int64_t got() const { return got_; }

  // What the uploader announced with the chunk, kept for the task that
  // settles it; empty for pulled chunks. The receiver sets them before it
  // hands the record on; the store itself does not read them.
  std::string sha256;
  std::string permit;

  // Appends one piece (any length, also zero); the hashing thread takes it
  // from the file. Returns true once all announced bytes are in. A piece
  // that would pass the announced size is refused whole (PROTOCOL) and a
  // failed file write gives IO; either way the byte count and hash are
  // unchanged and the caller discards the record. A write racing with
  // discard() either completes or fails with IO "write: file closed".
  Result<bool> write(const void* data, std::size_t len) EXCLUDES(mu_);

  // The SHA-256 of the bytes written so far, in lower-case hexadecimal,
  // once the hashing thread has caught up; empty once the record is
  // committed or discarded.
  std::string sum() const;

  // Waits for the hash, checks size and hash against expected (its ChunkID
  // is not looked at), then makes the chunk durable under its final name,
  // replacing a final file that is already there. Ends the hashing thread.
  // A record commits or discards only once: later commits fail with
  // PROTOCOL "already finished" and touch nothing. Every other failure
  // removes the temporary file; none damages an existing final file. May
  // take long (two flushes to stable storage), so callers run it on a task
  // of their own.
  Error commit(const AllowedChunk& expected) EXCLUDES(mu_);

  // Abandons the chunk: ends the hashing thread, closes the handle and
  // removes the temporary file, ignoring failures. Does nothing once the
  // record is committed or discarded. When a write is inside the file
  // system call, waits for that one call to return before closing the
  // handle, and for the hashing thread to close its own.
  void discard() EXCLUDES(mu_);

 private:
  friend Result<std::shared_ptr<Incoming>> newIncoming(std::string_view storageDir,
                                                       std::string_view chunkId,
                                                       std::int64_t size, std::int64_t limit);

  Incoming(std::string storageDir, std::string chunkID, std::int64_t size, std::string tmpPath,
           std::string finalPath, File file, std::unique_ptr<FileHasher> hash);
  // Closes file and removes the temporary name, ignoring failures.
  void drop(File file);

  const std::string storageDir_;
  const std::string chunkID_;
  const std::int64_t size_;
  const std::string tmpPath_;
  const std::string finalPath_;

  // Receiving thread, then committing thread (never both at once).
  std::int64_t got_ = 0;
  std::int64_t writebackFrom_ = 0;  // bytes before this are already being flushed
  // Told of each write by the receiving thread, asked for the digest by the
  // committing one; discard() cancels it from any thread, which it allows.
  const std::unique_ptr<FileHasher> hash_;

  // Held across each file write so that discard() on another thread never
  // closes the handle under it. Leaf lock; never held across a flush.
  Mutex mu_;
  File file_ GUARDED_BY(mu_);              // taken away by commit or discard
  bool finished_ GUARDED_BY(mu_) = false;  // set when commit or discard begins
};

// Starts receiving a chunk of the announced size into a new temporary file
// in storageDir. chunkId may be in either case. Fails with PROTOCOL "bad
// chunk id", SIZE when size is not within 1..limit, or IO when the random
// source, the file creation or the start of its hashing thread fails; no
// file is left behind on failure. Any thread may call it.
Result<std::shared_ptr<Incoming>> newIncoming(std::string_view storageDir, std::string_view chunkId,
                                              std::int64_t size, std::int64_t limit);

// Removes the temporary files of receptions an earlier run left behind in
// storageDir and returns how many were removed: regular files named exactly
// as newIncoming names them, nothing else. Entries that cannot be
// removed, and a directory that cannot be read, are passed over silently.
// Meant for start-up, before any reception begins: it would remove the
// temporary files of receptions under way.
int removeStaleTemps(const std::string& storageDir);

}  // namespace zb

#endif  // ZB_NODE_STORE_STORE_H_
