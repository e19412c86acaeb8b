#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/os_error.h"

namespace zb {

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<File> File::createExclusive(const std::string& path, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return osError(errno);
  return File(fd);
}

Result<File> File::openRead(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return osError(errno);
  return File(fd);
}

Error File::writeAll(const void* data, std::size_t len) {
  if (fd_ < 0) return osError(EBADF);
  const char* p = static_cast<const char*>(data);
  // A short write is not yet a failure: the retry either finishes the piece
  // or returns the reason (typically a full disk) that cut it short.
  while (len > 0) {
    ssize_t n = ::write(fd_, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError(errno);
    }
    if (n == 0) return makeError("short write");
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return Error();
}

Result<std::size_t> File::read(void* buf, std::size_t len) {
  if (fd_ < 0) return osError(EBADF);
  for (;;) {
    ssize_t n = ::read(fd_, buf, len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return osError(errno);
  }
}

Result<std::int64_t> File::size() const {
  if (fd_ < 0) return osError(EBADF);
  struct stat st;
  if (::fstat(fd_, &st) != 0) return osError(errno);
  return static_cast<std::int64_t>(st.st_size);
}

void File::startWriteback(std::int64_t offset, std::int64_t len) {
  // Windows has no counterpart that returns before the data is written; a
  // port leaves this empty and sync() does all the work.
  if (fd_ >= 0) ::sync_file_range(fd_, offset, len, SYNC_FILE_RANGE_WRITE);
}

Error File::sync() {
  if (fd_ < 0) return osError(EBADF);
  if (::fsync(fd_) != 0) return osError(errno);
  return Error();
}

Error File::close() {
  if (fd_ < 0) return osError(EBADF);
  // Linux releases the descriptor even when close fails (also on EINTR), so
  // it is never retried: the number may already belong to another file.
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return osError(errno);
  return Error();
}

}  // namespace zb
