#include "platform/file.h"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/held_retry_windows.h"
#include "platform/long_path_windows.h"
#include "platform/os_error.h"

namespace zb {

namespace {

HANDLE handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Others may read, write, rename over and remove our files while we hold
// them, as on POSIX systems: in particular a reader must not make the
// commit of a chunk of the same name fail.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// ReadFile and WriteFile count in DWORDs; larger pieces go in steps.
constexpr std::size_t kMaxStep = 1u << 30;

// A file another program holds without sharing (a scanner looking at a
// fresh chunk) is waited for; a new name cannot be held by anyone, so
// creating is tried once.
Result<std::intptr_t> openHandle(const std::string& path, DWORD access, DWORD disposition, DWORD flags) {
  Result<std::wstring> wide = platform::toLongPath(path);
  if (!wide.ok()) return wide.error();
  HANDLE h = INVALID_HANDLE_VALUE;
  auto attempt = [&] {
    h = CreateFileW(wide->c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
    return h == INVALID_HANDLE_VALUE ? static_cast<int>(GetLastError()) : 0;
  };
  int code = disposition == CREATE_NEW ? attempt() : platform::retryWhileHeldByOthers(attempt);
  if (code != 0) return osError(code);
  return reinterpret_cast<std::intptr_t>(h);
}

}  // namespace

File::~File() {
  if (h_ != kNone) CloseHandle(handle(h_));
}

File::File(File&& other) noexcept : h_(std::exchange(other.h_, kNone)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (h_ != kNone) CloseHandle(handle(h_));
    h_ = std::exchange(other.h_, kNone);
  }
  return *this;
}

Result<File> File::createExclusive(const std::string& path, unsigned mode) {
  const DWORD attributes = (mode & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  Result<std::intptr_t> h = openHandle(path, GENERIC_WRITE, CREATE_NEW, attributes);
  if (!h.ok()) return h.error();
  return File(*h);
}

Result<File> File::openRead(const std::string& path) {
  // The reparse point itself is opened, not what it names, and so is a
  // directory (which needs backup semantics, or the open is refused as if
  // another program held it, and waited for); the checks below then refuse
  // both.
  Result<std::intptr_t> h = openHandle(path, GENERIC_READ, OPEN_EXISTING,
                                       FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT |
                                           FILE_FLAG_BACKUP_SEMANTICS);
  if (!h.ok()) return h.error();
  File f(*h);
  if (GetFileType(handle(*h)) != FILE_TYPE_DISK) return codedError(kNotRegularFile, "not a disk file");
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle(*h), &info)) return lastOsError();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return codedError(kNotRegularFile, "reparse point");
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return codedError(kNotRegularFile, "not a regular file");
  }
  return f;
}

Error File::writeAll(const void* data, std::size_t len) {
  if (h_ == kNone) return osError(ERROR_INVALID_HANDLE);
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    DWORD n = 0;
    if (!WriteFile(handle(h_), p, static_cast<DWORD>(std::min(len, kMaxStep)), &n, nullptr)) return lastOsError();
    if (n == 0) return makeError("short write");
    p += n;
    len -= n;
  }
  return Error();
}

Result<std::size_t> File::read(void* buf, std::size_t len) {
  if (h_ == kNone) return osError(ERROR_INVALID_HANDLE);
  DWORD n = 0;
  if (!ReadFile(handle(h_), buf, static_cast<DWORD>(std::min(len, kMaxStep)), &n, nullptr)) return lastOsError();
  return static_cast<std::size_t>(n);
}

Result<std::int64_t> File::size() const {
  if (h_ == kNone) return osError(ERROR_INVALID_HANDLE);
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle(h_), &size)) return lastOsError();
  return static_cast<std::int64_t>(size.QuadPart);
}

void File::startWriteback(std::int64_t, std::int64_t) {}

Error File::sync() {
  if (h_ == kNone) return osError(ERROR_INVALID_HANDLE);
  if (!FlushFileBuffers(handle(h_))) return lastOsError();
  return Error();
}

Error File::close() {
  if (h_ == kNone) return osError(ERROR_INVALID_HANDLE);
  if (!CloseHandle(handle(std::exchange(h_, kNone)))) return lastOsError();
  return Error();
}

}  // namespace zb
