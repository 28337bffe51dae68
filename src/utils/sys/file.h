// Writing a new file through its descriptor: create it, write whole chunks, close, read it back.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "utils/sys/error.h"

namespace sys {

struct CreateResult;

class File {
 public:
  File() = default;
  ~File();  // closes a file still open, ignoring the outcome
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Writes all of data; the error names the file.
  std::optional<Error> Write(std::string_view data);
  std::optional<Error> Close();
  // A second descriptor of the same open file: it stays readable after Close reports how the
  // writes ended, so the same file is read back, never the path again.
  CreateResult Dup() const;
  // Back to the first byte (the offset is shared with a Dup and with a child given the descriptor).
  std::optional<Error> Rewind();

 private:
  friend CreateResult CreateNew(const std::string& path, mode_t mode);
  int fd_ = -1;
  std::string path_;
};

struct CreateResult {
  File file;
  std::optional<Error> err;
};

// Creates path for reading and writing with mode (before the umask). An existing entry, a
// symbolic link included, is an error: nothing already there is ever written through.
CreateResult CreateNew(const std::string& path, mode_t mode);

}  // namespace sys
