#include "platform/fs.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/os_error.h"
#include "platform/utf16_windows.h"
#include "platform/wildcard.h"

namespace zb {

namespace {

// FileRenameInfoEx of FILE_INFO_BY_HANDLE_CLASS, which mingw-w64 declares
// only for a newer _WIN32_WINNT than the one we build for.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

bool isSeparator(char c) { return c == '\\' || c == '/'; }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The handle-based rename with POSIX semantics (Windows 10 1607 and later,
// on NTFS): replaces the target in one step even while others hold it open
// with FILE_SHARE_DELETE, as our readers do. False when it could not be
// done, for the caller to try the older calls, which give the reason;
// after the rename itself only the flush can fail, and sets flushError.
bool renamePosix(const std::wstring& from, const std::wstring& to, Error& flushError) {
  HANDLE h = CreateFileW(from.c_str(), DELETE | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::size_t nameBytes = to.size() * sizeof(wchar_t);
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + nameBytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(info->FileName, to.data(), nameBytes);
  const bool renamed = SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buf.size()));
  // Flushing the renamed file commits the file system's journal, and with
  // it the new name.
  if (renamed && !FlushFileBuffers(h)) flushError = lastOsError();
  CloseHandle(h);
  return renamed;
}

}  // namespace

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  const bool bareDrive = out.size() == 2 && out[1] == ':';
  if (!out.empty() && !isSeparator(out.back()) && !bareDrive) out += '\\';
  out += name;
  return out;
}

Error checkDirectory(const std::string& path) {
  Result<std::wstring> wide = platform::toUtf16(path);
  if (!wide.ok()) return wide.error();
  DWORD attributes = GetFileAttributesW(wide->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return lastOsError();
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return osError(ERROR_DIRECTORY);
  return Error();
}

Error renameReplace(const std::string& from, const std::string& to) {
  Result<std::wstring> wFrom = platform::toUtf16(from);
  if (!wFrom.ok()) return wFrom.error();
  Result<std::wstring> wTo = platform::toUtf16(to);
  if (!wTo.ok()) return wTo.error();
  Error flushError;
  if (renamePosix(*wFrom, *wTo, flushError)) return flushError;
  // Older systems, other file systems and wine lack that rename.
  if (MoveFileExW(wFrom->c_str(), wTo->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return Error();
  const DWORD err = GetLastError();
  // MoveFileExW refuses a target that is open, even one that others may
  // delete; ReplaceFileW takes it when the holders allow deletion, as our
  // readers do. Only a file, though: some ReplaceFileW (wine's) would move a
  // directory aside.
  const DWORD target = GetFileAttributesW(wTo->c_str());
  const bool file = target != INVALID_FILE_ATTRIBUTES && (target & FILE_ATTRIBUTE_DIRECTORY) == 0;
  if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || !file) return osError(static_cast<int>(err));
  if (!ReplaceFileW(wTo->c_str(), wFrom->c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
    return osError(static_cast<int>(err));
  }
  // ReplaceFileW has no write-through of its own.
  HANDLE h =
      CreateFileW(wTo->c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastOsError();
  Error flushed = FlushFileBuffers(h) ? Error() : lastOsError();
  CloseHandle(h);
  return flushed;
}

Error syncDirectory(const std::string& dir) { return checkDirectory(dir.empty() ? "." : dir); }

Error removeFile(const std::string& path) {
  Result<std::wstring> wide = platform::toUtf16(path);
  if (!wide.ok()) return wide.error();
  if (!DeleteFileW(wide->c_str())) return lastOsError();
  return Error();
}

Result<std::vector<std::string>> listRegularMatching(const std::string& dir, const std::string& pattern) {
  constexpr DWORD kNotRegular = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  Result<std::wstring> wide = platform::toUtf16(joinPath(dir.empty() ? "." : dir, "*"));
  if (!wide.ok()) return wide.error();
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileExW(wide->c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr,
                                 FIND_FIRST_EX_LARGE_FETCH);
  std::vector<std::string> names;
  if (find == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return names;  // an empty drive root
    return lastOsError();
  }
  do {
    std::string name = platform::toUtf8(entry.cFileName);
    if (name == "." || name == "..") continue;
    if ((entry.dwFileAttributes & kNotRegular) == 0 && matchWildcard(pattern, name)) names.push_back(std::move(name));
  } while (FindNextFileW(find, &entry));
  DWORD err = GetLastError();
  FindClose(find);
  if (err != ERROR_NO_MORE_FILES) return osError(static_cast<int>(err));
  return names;
}

}  // namespace zb
