// Reading from a descriptor.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>

#include "utils/sys/error.h"

namespace sys {

// One read of up to size bytes; an interrupted read is retried, and on a non-blocking descriptor
// it waits for input. The end of input is the error "EOF" with n = 0.
struct ReadBytes {
  size_t n = 0;
  std::optional<Error> err;
};
ReadBytes Read(int fd, char* buf, size_t size);

}  // namespace sys
