#include "platform/fs.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/held_retry_windows.h"
#include "platform/long_path_windows.h"
#include "platform/os_error.h"
#include "platform/replace_plan.h"
#include "platform/utf16_windows.h"
#include "platform/wildcard.h"

namespace zb {

namespace {

// FileRenameInfoEx of FILE_INFO_BY_HANDLE_CLASS, which mingw-w64 declares
// only for a newer _WIN32_WINNT than the one we build for.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

bool isSeparator(char c) { return c == '\\' || c == '/'; }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int codeOf(BOOL ok) { return ok ? 0 : static_cast<int>(GetLastError()); }

// Flushing a renamed file commits the file system's journal, and with it
// the new name; neither rename below has a write-through of its own.
int flushByName(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
  int code = codeOf(FlushFileBuffers(h));
  CloseHandle(h);
  return code;
}

// The system's calls behind the replace plan. Whatever moved the file into
// place, the new name is flushed before the plan's success is reported.
class WindowsMoves : public platform::ReplaceMoves {
 public:
  WindowsMoves(std::wstring from, std::wstring to, std::wstring spare)
      : from_(std::move(from)), to_(std::move(to)), spare_(std::move(spare)) {}

  // The handle-based rename with POSIX semantics (Windows 10 1607 and
  // later, on NTFS): replaces the target in one step even while others hold
  // it open with FILE_SHARE_DELETE, as our readers do.
  int renameOver() override {
    HANDLE h = CreateFileW(from_.c_str(), DELETE | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
    const std::size_t nameBytes = to_.size() * sizeof(wchar_t);
    std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + nameBytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(info->FileName, to_.data(), nameBytes);
    int code = codeOf(SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buf.size())));
    if (code == 0 && !FlushFileBuffers(h)) flushError_ = static_cast<int>(GetLastError());
    CloseHandle(h);
    return code;
  }
  int moveOver() override {
    return codeOf(MoveFileExW(from_.c_str(), to_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  }
  int replaceKeepingSpare() override {
    int code = codeOf(
        ReplaceFileW(to_.c_str(), from_.c_str(), spare_.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr));
    // The new file has its name now; a scanner that opened it meanwhile
    // without sharing writes holds back only the flush, so that waits.
    if (code == 0) flushError_ = platform::retryWhileHeldByOthers([this] { return flushByName(to_); });
    return code;
  }
  int moveSpareBack() override {
    return codeOf(MoveFileExW(spare_.c_str(), to_.c_str(), MOVEFILE_WRITE_THROUGH));
  }
  bool targetIsFile() override {
    const DWORD a = GetFileAttributesW(to_.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
  }
  bool targetExists() override { return GetFileAttributesW(to_.c_str()) != INVALID_FILE_ATTRIBUTES; }
  bool spareExists() override { return GetFileAttributesW(spare_.c_str()) != INVALID_FILE_ATTRIBUTES; }
  void removeSpare() override {
    platform::retryWhileHeldByOthers([this] { return codeOf(DeleteFileW(spare_.c_str())); });
  }
  bool held(int code) override { return platform::heldByOthers(code); }
  void pause(std::chrono::milliseconds wait) override { Sleep(static_cast<DWORD>(wait.count())); }

  // A failed flush after a rename that worked: the name is there, only its
  // survival of a power loss is in doubt.
  int flushError() const { return flushError_; }

 private:
  std::wstring from_, to_, spare_;
  int flushError_ = 0;
};

}  // namespace

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  const bool bareDrive = out.size() == 2 && out[1] == ':';
  if (!out.empty() && !isSeparator(out.back()) && !bareDrive) out += '\\';
  out += name;
  return out;
}

Error checkDirectory(const std::string& path) {
  Result<std::wstring> wide = platform::toLongPath(path);
  if (!wide.ok()) return wide.error();
  DWORD attributes = GetFileAttributesW(wide->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return lastOsError();
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return osError(ERROR_DIRECTORY);
  return Error();
}

Error renameReplace(const std::string& from, const std::string& to, const std::string& spare) {
  Result<std::wstring> wFrom = platform::toLongPath(from);
  if (!wFrom.ok()) return wFrom.error();
  Result<std::wstring> wTo = platform::toLongPath(to);
  if (!wTo.ok()) return wTo.error();
  Result<std::wstring> wSpare = platform::toLongPath(spare);
  if (!wSpare.ok()) return wSpare.error();
  WindowsMoves moves(std::move(*wFrom), std::move(*wTo), std::move(*wSpare));
  if (int code = platform::replaceWithPlan(moves)) return osError(code);
  if (int code = moves.flushError()) return osError(code);
  return Error();
}

Error syncDirectory(const std::string& dir) { return checkDirectory(dir.empty() ? "." : dir); }

Error removeFile(const std::string& path) {
  Result<std::wstring> wide = platform::toLongPath(path);
  if (!wide.ok()) return wide.error();
  if (int code = platform::retryWhileHeldByOthers([&] { return codeOf(DeleteFileW(wide->c_str())); })) {
    return osError(code);
  }
  return Error();
}

Result<std::vector<std::string>> listRegularMatching(const std::string& dir, const std::string& pattern) {
  constexpr DWORD kNotRegular = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  Result<std::wstring> wide = platform::toLongPath(joinPath(dir.empty() ? "." : dir, "*"));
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
