// Writing a new file through its descriptor: create it, write whole chunks, close.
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
  // Writes all of data; the error names the file.
  std::optional<Error> Write(std::string_view data);
  std::optional<Error> Close();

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
