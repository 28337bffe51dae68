// POSIX implementation of descriptor reads.
#include <unistd.h>

#include <cerrno>

#include "utils/sys/io.h"

namespace sys {

ReadBytes Read(int fd, char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n > 0) return ReadBytes{static_cast<size_t>(n), std::nullopt};
    if (n == 0) return ReadBytes{0, Error{"EOF", nullptr}};
    if (errno != EINTR) return ReadBytes{0, FromErrno(errno)};
  }
}

}  // namespace sys
