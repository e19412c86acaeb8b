#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/os_error.h"

namespace zb {

namespace {

int fd(std::intptr_t h) { return static_cast<int>(h); }

int openRetrying(const std::string& path, int flags, mode_t mode) {
  int d;
  do {
    d = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (d < 0 && errno == EINTR);
  return d;
}

}  // namespace

File::~File() {
  if (h_ != kNone) ::close(fd(h_));
}

File::File(File&& other) noexcept : h_(std::exchange(other.h_, kNone)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (h_ != kNone) ::close(fd(h_));
    h_ = std::exchange(other.h_, kNone);
  }
  return *this;
}

Result<File> File::createExclusive(const std::string& path, unsigned mode) {
  int d = openRetrying(path, O_WRONLY | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
  if (d < 0) return osError(errno);
  return File(d);
}

Result<File> File::openRead(const std::string& path) {
  // O_NONBLOCK only keeps a FIFO from holding the open; it is cleared again
  // before anyone reads.
  int d = openRetrying(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  // O_NOFOLLOW turns a symbolic link as the last name into ELOOP.
  if (d < 0 && errno == ELOOP) return codedError(kNotRegularFile, "symbolic link");
  if (d < 0) return osError(errno);
  File f(d);
  struct stat st;
  if (::fstat(d, &st) != 0) return osError(errno);
  if (!S_ISREG(st.st_mode)) return codedError(kNotRegularFile, "not a regular file");
  if (::fcntl(d, F_SETFL, ::fcntl(d, F_GETFL) & ~O_NONBLOCK) != 0) return osError(errno);
  return f;
}

Error File::writeAll(const void* data, std::size_t len) {
  if (h_ == kNone) return osError(EBADF);
  const char* p = static_cast<const char*>(data);
  // A short write is not yet a failure: the retry either finishes the piece
  // or returns the reason (typically a full disk) that cut it short.
  while (len > 0) {
    ssize_t n = ::write(fd(h_), p, len);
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
  if (h_ == kNone) return osError(EBADF);
  for (;;) {
    ssize_t n = ::read(fd(h_), buf, len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return osError(errno);
  }
}

Result<std::int64_t> File::size() const {
  if (h_ == kNone) return osError(EBADF);
  struct stat st;
  if (::fstat(fd(h_), &st) != 0) return osError(errno);
  return static_cast<std::int64_t>(st.st_size);
}

void File::startWriteback(std::int64_t offset, std::int64_t len) {
  if (h_ != kNone) ::sync_file_range(fd(h_), offset, len, SYNC_FILE_RANGE_WRITE);
}

Error File::sync() {
  if (h_ == kNone) return osError(EBADF);
  if (::fsync(fd(h_)) != 0) return osError(errno);
  return Error();
}

Error File::close() {
  if (h_ == kNone) return osError(EBADF);
  // Linux releases the descriptor even when close fails (also on EINTR), so
  // it is never retried: the number may already belong to another file.
  int rc = ::close(fd(std::exchange(h_, kNone)));
  if (rc != 0 && errno != EINTR) return osError(errno);
  return Error();
}

}  // namespace zb
