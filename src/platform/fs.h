// File-system operations on paths: the name-level half of the platform layer
// (file.h holds the open-file half), in fs_posix.cc and fs_windows.cc. Paths
// are UTF-8 in the system's own form (Windows' are converted to its wide
// names here). Error texts are the system's own descriptions of the failure.
//
// Every function is safe from any thread; none keeps state.
#ifndef ZB_PLATFORM_FS_H_
#define ZB_PLATFORM_FS_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zb {

// dir and name joined by the system's path separator ('\\' on Windows); an
// empty dir yields name, and a separator already ending dir (on Windows also
// '/', or the colon of a bare drive such as "C:") is not doubled.
std::string joinPath(std::string_view dir, std::string_view name);

// Succeeds when path can be examined and names a directory. Otherwise the
// error gives the system's reason; for a path of another kind, the system's
// text for "not a directory" (ENOTDIR; on Windows ERROR_DIRECTORY, "The
// directory name is invalid."), since examining it did not fail.
Error checkDirectory(const std::string& path);

// Gives the file at from the name to, replacing in one step a file that
// already has that name, also while a reader holds that file open (it keeps
// reading what it opened). Both names lie on one file system. On Windows the
// new name is on stable storage when this returns, which syncDirectory
// cannot do there.
//
// spare is a free name in the same directory. Windows may park the file it
// replaces there for the moment of the swap, and puts it back when the swap
// fails half-way; it is gone again when this returns, unless the file
// system refused every move back (then the old file survives under it).
// Windows also waits out, for about two seconds, a file that another
// program (a scanner, an indexer) holds open. POSIX systems need neither.
Error renameReplace(const std::string& from, const std::string& to, const std::string& spare);

// Makes the names in dir, as created, renamed and removed so far, survive a
// power loss. Needed after a rename: flushing the file itself does not
// record its new name. Windows cannot flush a directory; there it only
// checks that dir is one, and renameReplace writes through instead.
Error syncDirectory(const std::string& dir);

// Removes the name of a file. Windows waits out a holder as renameReplace
// does.
Error removeFile(const std::string& path);

// The names of the regular files directly in dir that match pattern as a
// whole. Symbolic links (on Windows every reparse point), directories and
// special files are left out, whatever they are named. The pattern is shell
// style ('*', '?', bracket classes); the match is case-sensitive and a
// leading dot is an ordinary character.
Result<std::vector<std::string>> listRegularMatching(const std::string& dir, const std::string& pattern);

}  // namespace zb

#endif  // ZB_PLATFORM_FS_H_
