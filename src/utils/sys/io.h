// Reading from a descriptor.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <initializer_list>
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

// Waits up to timeoutMs for fd to have something to read (an end or an error counts, so the
// read that follows reports it). False when the time ran out first.
bool WaitReadable(int fd, int timeoutMs);
// The same for several descriptors, and timeoutMs -1 waits without end: the index of the first
// that is readable, or -1 when the time ran out. A failed wait gives 0.
int WaitReadable(std::initializer_list<int> fds, int timeoutMs);

}  // namespace sys
