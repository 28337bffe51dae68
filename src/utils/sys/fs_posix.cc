// POSIX implementation of the file facilities.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "utils/sys/fs.h"
#include "utils/sys/text.h"

namespace sys {
namespace {

// Builds "op path: message", e.g. "remove /x/y: no such file or directory" for ENOENT.
Error pathError(const std::string& op, const std::string& path, int err) {
  return Error{op + " " + path + ": " + FromErrno(err).text, nullptr};
}

}  // namespace

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<Error> MkdirAll(const std::string& path, mode_t mode) {
  if (IsDir(path)) return std::nullopt;
  std::string clean = CleanPath(path);
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Starting at pos + 1 skips a leading slash: for "/a/b" pos goes 0, 2, npos, giving "/a" then
    // "/a/b"; for "a/b" it gives "a" then "a/b".
    pos = clean.find('/', pos + 1);
    std::string part = clean.substr(0, pos);
    if (part.empty() || IsDir(part)) continue;
    // EEXIST is tolerated; a file already there under that name is caught by the next mkdir or by
    // the check after the loop.
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return pathError("mkdir", part, errno);
  }
  if (!IsDir(clean)) return pathError("mkdir", clean, ENOTDIR);
  return std::nullopt;
}

std::optional<Error> Remove(const std::string& path) {
  // unlink is tried first; if rmdir then fails with ENOTDIR the path was no folder, so the unlink
  // error is the one reported.
  if (::unlink(path.c_str()) == 0) return std::nullopt;
  int err = errno;
  if (::rmdir(path.c_str()) == 0) return std::nullopt;
  if (errno != ENOTDIR) err = errno;
  return pathError("remove", path, err);
}

namespace {

// Removes path and what is below it, staying on the device dev: a file system still mounted
// below (a disk image whose detach failed) is left alone, never emptied.
std::optional<Error> removeAllOn(const std::string& path, const struct stat& st, dev_t dev) {
  // Callers pass lstat results, so links land here and are unlinked, never followed; an entry
  // already gone is fine.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return pathError("remove", path, errno);
    return std::nullopt;
  }
  // A folder on another device is a mount point: EBUSY, and its contents are never listed.
  if (st.st_dev != dev) return pathError("remove", path, EBUSY);
  DIR* d = ::opendir(path.c_str());
  if (!d) return pathError("open", path, errno);
  // Names are collected and the stream closed before any removal, so no listing is read while it
  // changes and no descriptor stays open across the recursion.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  for (const auto& n : names) {
    std::string child = path + "/" + n;
    struct stat cst;
    if (::lstat(child.c_str(), &cst) != 0) {
      if (errno == ENOENT) continue;
      return pathError("remove", child, errno);
    }
    // The first failure ends the whole walk and is returned; entries already removed stay removed.
    if (auto err = removeAllOn(child, cst, dev)) return err;
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return pathError("remove", path, errno);
  return std::nullopt;
}

}  // namespace

std::optional<Error> RemoveAll(const std::string& path) {
  struct stat st;
  // The device of the top entry is the one the walk stays on; a missing top entry counts as
  // removed.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return pathError("remove", path, errno);
  }
  return removeAllOn(path, st, st.st_dev);
}

ReadResult ReadFile(const std::string& path) { return ReadFileHead(path, SIZE_MAX); }

ReadResult ReadFileHead(const std::string& path, size_t max) {
  ReadResult r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.err = pathError("open", path, errno);
    return r;
  }
  char buf[8192];
  while (r.data.size() < max) {
    // Each read asks for at most what is left under max, so data never exceeds it: max 10000 reads
    // 8192, then 1808.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - r.data.size()));
    if (n > 0) {
      r.data.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // n == 0 is end of file; on a read error the bytes read so far stay in data beside err.
      if (n < 0) r.err = pathError("read", path, errno);
      break;
    }
  }
  ::close(fd);
  return r;
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t == nullptr || *t != '/') return "/tmp";
  return t;
}

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  // start <= size lets a trailing slash yield one last empty part; start passes size only after
  // the last part.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string p = path.substr(start, end - start);
    // Empty parts (from "//" or a trailing "/") and "." are dropped.
    if (p.empty() || p == ".") {
    } else if (p == "..") {
      // ".." cancels the previous name; with nothing to cancel it is dropped when rooted ("/.."
      // gives "/") and kept when relative ("../a" stays).
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(p);
      }
    } else {
      parts.push_back(p);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "/";
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  // An empty side adds no slash, so JoinPath("", "x") is "x", not "/x".
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(a + "/" + b);
}

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  // The path is not cleaned: "a/b/" gives "a/b" and "a//b" gives "a/".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

TempDirResult RealPath(const std::string& path) {
  // realpath with nullptr allocates its result; the unique_ptr frees it on every return.
  std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), std::free);
  if (!real) return TempDirResult{"", pathError("realpath", path, errno)};
  return TempDirResult{real.get(), std::nullopt};
}

std::optional<Error> CheckFolderChain(const std::string& path, uid_t uid) {
  std::string clean = CleanPath(path);
  std::vector<std::string> parts = {"/"};
  // For "/a/b" the parts are "/", "/a", "/a/b", checked from the top down; for "/" only "/".
  for (size_t at = 0; clean != "/" && at != std::string::npos;) {
    at = clean.find('/', at + 1);
    parts.push_back(clean.substr(0, at));
  }
  for (const std::string& part : parts) {
    struct stat st;
    // lstat judges a link in the chain by the link itself, not its target.
    if (::lstat(part.c_str(), &st) != 0) return pathError("lstat", part, errno);
    // Write access for group or others is allowed only with the sticky bit, as on /tmp.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
      return Error{part + " is writable by other users", nullptr};
    }
    if (st.st_uid != 0 && st.st_uid != uid) return Error{part + " is owned by another user", nullptr};
  }
  return std::nullopt;
}

TempDirResult MakeTempDir(const std::string& dir, const std::string& prefix) {
  // mkdtemp rewrites the trailing XXXXXX in place, so the template is copied into a writable
  // NUL-terminated buffer.
  std::string tmpl = JoinPath(dir, prefix + "XXXXXX");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return TempDirResult{"", pathError("mkdtemp", tmpl, errno)};
  std::string path = buf.data();
  // What the name leads to now, not what mkdtemp made: a swapped entry is caught here.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return TempDirResult{"", pathError("open", path, errno)};
  struct stat st;
  // errno is saved before close, which may change it.
  int statErr = ::fstat(fd, &st) == 0 ? 0 : errno;
  ::close(fd);
  if (statErr != 0) return TempDirResult{"", pathError("fstat", path, statErr)};
  // All twelve mode bits are compared, so a setuid, setgid or sticky bit, or any mode but 0700, is
  // rejected.
  if (st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
    return TempDirResult{"", Error{sys::Sprintf("mkdtemp %s: not a private folder (owner %u, mode %04o)", path.c_str(),
                                                static_cast<unsigned>(st.st_uid),
                                                static_cast<unsigned>(st.st_mode & 07777)),
                                   nullptr}};
  }
  return TempDirResult{path, std::nullopt};
}

}  // namespace sys
