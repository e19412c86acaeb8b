// An open file of the local file system, closed when the object goes away.
//
// This is the one place that holds an operating-system file handle: a
// descriptor on POSIX systems (file_posix.cc), a HANDLE on Windows
// (file_windows.cc), both kept in an integer wide enough for either. Error
// texts are the system's own descriptions of the failure. Paths are UTF-8.
//
// A File is not synchronised: one thread at a time may call its methods.
// Callers that share one across threads guard it with their own lock.
#ifndef ZB_PLATFORM_FILE_H_
#define ZB_PLATFORM_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace zb {

// The code of openRead's refusal of a name that is there but is no regular
// file.
inline constexpr const char* kNotRegularFile = "NOT_REGULAR";

class File {
 public:
  File() = default;  // no file
  ~File();           // closes the file, ignoring any failure
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Creates a new file for writing only. Fails when the name is already taken
  // rather than sharing or truncating what is there. mode holds the
  // permission bits, subject to the process's file-creation mask. Windows
  // has one such bit: the file is read-only when mode lacks the owner's
  // write bit (0200), so 0644 gives an ordinary writable file.
  static Result<File> createExclusive(const std::string& path, unsigned mode);
  // Opens an existing regular file for reading only. The file can still be
  // renamed over, written or removed by others while it is open (on Windows
  // the handle shares reading, writing and deletion), so a reader never makes
  // a commit of the same name fail; the reader keeps what it opened. On
  // Windows a file that another program holds without sharing (a scanner)
  // is waited for, about two seconds at most.
  //
  // Whoever can write into a directory can put anything under a name there,
  // so the name is taken for what it is: a symbolic link (on Windows any
  // reparse point) is not followed but refused, and so is every other kind
  // of file (directory, FIFO, device), checked on the opened handle. Opening
  // never waits for a FIFO's writer. Such refusals carry the code
  // kNotRegularFile, so that callers can tell them from a missing name.
  static Result<File> openRead(const std::string& path);

  bool isOpen() const { return h_ != kNone; }

  // Appends all len bytes at the current position. Either every byte is
  // handed to the system or an error is returned; after an error an unknown
  // prefix may have been written.
  Error writeAll(const void* data, std::size_t len);
  // Reads up to len bytes at the current position; 0 at the end of the file.
  Result<std::size_t> read(void* buf, std::size_t len);
  Result<std::int64_t> size() const;
  // Asks the system to start writing the given byte range to stable storage
  // without waiting for it, so that a later sync() finds less to do. Only a
  // hint: a failure shows up at sync(). Windows has no such call and does
  // nothing here.
  void startWriteback(std::int64_t offset, std::int64_t len);
  // Returns once the contents written so far are on stable storage.
  Error sync();
  // Closes the handle and reports a failure the system saw at that point
  // (some file systems only report a failed write here). The object holds no
  // file afterwards, whatever the outcome.
  Error close();

 private:
  // -1 is no descriptor on POSIX systems and INVALID_HANDLE_VALUE on Windows.
  static constexpr std::intptr_t kNone = -1;
  explicit File(std::intptr_t h) : h_(h) {}
  std::intptr_t h_ = kNone;
};

}  // namespace zb

#endif  // ZB_PLATFORM_FILE_H_
