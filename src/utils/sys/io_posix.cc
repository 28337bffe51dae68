// POSIX implementation of descriptor reads.
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "utils/sys/io.h"

namespace sys {

ReadBytes Read(int fd, char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n > 0) return ReadBytes{static_cast<size_t>(n), std::nullopt};
    if (n == 0) return ReadBytes{0, Error{"EOF", nullptr}};
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Left non-blocking by whoever started us (the flag is shared with the parent's terminal):
      // wait for input as a blocking read would, instead of failing at once.
      struct pollfd p {fd, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (errno != EINTR) return ReadBytes{0, FromErrno(errno)};
  }
}

}  // namespace sys
