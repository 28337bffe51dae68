// Files and folders: status, creation, removal, the temporary folder, path joining.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "utils/sys/error.h"

namespace sys {

// A file-status query (links followed) succeeds.
bool Exists(const std::string& path);
// The path exists (links followed) and is a folder.
bool IsDir(const std::string& path);

// Creates the folder and its missing parents with the given mode.
std::optional<Error> MkdirAll(const std::string& path, mode_t mode);
// Removes one file or empty folder.
std::optional<Error> Remove(const std::string& path);
// Removes the path and everything below it; a missing path is not an error. Links are removed,
// never followed, and a file system mounted below the path is not entered.
std::optional<Error> RemoveAll(const std::string& path);

// The whole content of a file.
struct ReadResult {
  std::string data;
  std::optional<Error> err;
};
ReadResult ReadFile(const std::string& path);
// The first max bytes of a file at most; the rest is not read.
ReadResult ReadFileHead(const std::string& path, size_t max);

// TMPDIR when it is an absolute path, else "/tmp": a relative or dash-leading value would reach
// root commands as an option or a path relative to their working folder.
std::string TempDir();

// Joins the parts with "/" and cleans the result ("a//b/../c" -> "a/c").
std::string JoinPath(const std::string& a, const std::string& b);
std::string CleanPath(const std::string& path);
// Everything before the last "/" ("/" for a file at the root, "." for a bare name).
std::string DirName(const std::string& path);

// A path, or the error that kept it from being made or found.
struct TempDirResult {
  std::string path;
  std::optional<Error> err;
};

// The absolute path with every link resolved (realpath).
TempDirResult RealPath(const std::string& path);

// Checks every folder from "/" down to path (a real path, see RealPath): none may be writable
// by group or others without the sticky bit, nor owned by anyone but root and uid. The error
// reads "<folder> is writable by other users" or "<folder> is owned by another user".
std::optional<Error> CheckFolderChain(const std::string& path, uid_t uid);

// Creates a new folder dir/prefixNNNN and gives its path. The new folder is opened without
// following a link and must be a folder of the effective user with mode 0700.
TempDirResult MakeTempDir(const std::string& dir, const std::string& prefix);

}  // namespace sys
