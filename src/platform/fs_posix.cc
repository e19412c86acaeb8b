/*
 * Does the file operations with plain POSIX calls, each function on its own with no shared state.
 * A failing call's errno becomes the returned Error at once, or is saved first where a close still
 * has to follow. An empty directory name means the current directory when syncing or listing.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/os_error.h"
#include "platform/wildcard.h"

namespace zb {

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // "a" and "a/" both give "a/b" for the name "b"; an empty dir gives just "b", not "/b".
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

Error checkDirectory(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return osError(errno);
  if (!S_ISDIR(st.st_mode)) return osError(ENOTDIR);
  return Error();
}

Error renameReplace(const std::string& from, const std::string& to, const std::string&) {
  // POSIX rename replaces an existing target atomically, open or not.
  if (std::rename(from.c_str(), to.c_str()) != 0) return osError(errno);
  return Error();
}

// A rename or removal in dir is sure to outlast a power loss only after dir itself is synced, so
// call this after them.
Error syncDirectory(const std::string& dir) {
  int fd;
  do {
    fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return osError(errno);
  int rc = ::fsync(fd);
  int syncErr = errno;
  ::close(fd);
  if (rc != 0) return osError(syncErr);
  return Error();
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return osError(errno);
  return Error();
}

namespace {

// d_type where the file system fills it in, else a look at the entry itself
// (never at what a symbolic link names).
bool isRegular(DIR* d, const struct dirent& e) {
  if (e.d_type != DT_UNKNOWN) return e.d_type == DT_REG;
  struct stat st;
  // An entry deleted since it was read fails here and counts as not regular.
  return ::fstatat(::dirfd(d), e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<std::vector<std::string>> listRegularMatching(const std::string& dir, const std::string& pattern) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return osError(errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so
    // whatever the last round left there must be cleared.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (matchWildcard(pattern, name) && isRegular(d, *e)) names.emplace_back(name);
  }
  int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return osError(readErr);
  return names;
}

}  // namespace zb
