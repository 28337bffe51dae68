// Writing a file through its descriptor: create or truncate, write whole chunks, close.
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
  friend CreateResult Create(const std::string& path, mode_t mode);
  int fd_ = -1;
  std::string path_;
};

struct CreateResult {
  File file;
  std::optional<Error> err;
};

// Opens path for reading and writing, created with mode (before the umask) or truncated.
CreateResult Create(const std::string& path, mode_t mode);

}  // namespace sys
