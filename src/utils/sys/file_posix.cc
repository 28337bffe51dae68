// POSIX implementation of file writing.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "utils/sys/file.h"

namespace sys {

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// The moved-from File gets -1, so its destructor closes nothing and the descriptor is closed once.
File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The descriptor this File held is closed first, its outcome ignored; a self-move is skipped
    // so the kept descriptor is not closed.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

std::optional<Error> File::Write(std::string_view data) {
  if (fd_ < 0) return Error{"write " + path_ + ": file already closed", nullptr};
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      // An interrupted write is retried; a short write loops after dropping the bytes already
      // written.
      if (errno == EINTR) continue;
      return Error{"write " + path_ + ": " + FromErrno(errno).text, nullptr};
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

std::optional<Error> File::Close() {
  if (fd_ < 0) return Error{"close " + path_ + ": file already closed", nullptr};
  int fd = fd_;
  // fd_ is cleared before close, so even a failed close leaves the File closed and a second Close
  // reports "already closed"; EINTR counts as success.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return Error{"close " + path_ + ": " + FromErrno(errno).text, nullptr};
  return std::nullopt;
}

CreateResult File::Dup() const {
  CreateResult r;
  // F_DUPFD_CLOEXEC with 3 keeps the copy above the standard streams and closed across exec.
  int fd = fd_ < 0 ? -1 : ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) {
    r.err = Error{"dup " + path_ + ": " + FromErrno(fd_ < 0 ? EBADF : errno).text, nullptr};
    return r;
  }
  r.file.fd_ = fd;
  r.file.path_ = path_;
  return r;
}

std::optional<Error> File::Rewind() {
  if (::lseek(fd_, 0, SEEK_SET) != 0) return Error{"seek " + path_ + ": " + FromErrno(errno).text, nullptr};
  return std::nullopt;
}

CreateResult CreateNew(const std::string& path, mode_t mode) {
  CreateResult r;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    r.err = Error{"open " + path + ": " + FromErrno(errno).text, nullptr};
    return r;
  }
  r.file.fd_ = fd;
  r.file.path_ = path;
  return r;
}

}  // namespace sys
