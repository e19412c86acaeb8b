// An open file of the local file system, closed when the object goes away.
//
// This is the one place that holds an operating-system file handle, so a port
// to another system replaces file.cc (and the handle type below) only. Error
// texts are the system's own descriptions of the failure.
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
  // permission bits, subject to the process's file-creation mask.
  static Result<File> createExclusive(const std::string& path, unsigned mode);
  // Opens an existing file for reading only.
  static Result<File> openRead(const std::string& path);

  bool isOpen() const { return fd_ >= 0; }

  // Appends all len bytes at the current position. Either every byte is
  // handed to the system or an error is returned; after an error an unknown
  // prefix may have been written.
  Error writeAll(const void* data, std::size_t len);
  // Reads up to len bytes at the current position; 0 at the end of the file.
  Result<std::size_t> read(void* buf, std::size_t len);
  Result<std::int64_t> size() const;
  // Asks the system to start writing the given byte range to stable storage
  // without waiting for it, so that a later sync() finds less to do. Only a
  // hint: a failure shows up at sync().
  void startWriteback(std::int64_t offset, std::int64_t len);
  // Returns once the contents written so far are on stable storage.
  Error sync();
  // Closes the handle and reports a failure the system saw at that point
  // (some file systems only report a failed write here). The object holds no
  // file afterwards, whatever the outcome.
  Error close();

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace zb

#endif  // ZB_PLATFORM_FILE_H_
