// POSIX implementation of descriptor reads.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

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

bool WaitReadable(int fd, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    struct pollfd p {fd, POLLIN, 0};
    int n = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;
  }
}

}  // namespace sys
