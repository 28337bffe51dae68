// POSIX implementation of descriptor reads.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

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

bool WaitReadable(int fd, int timeoutMs) { return WaitReadable({fd}, timeoutMs) == 0; }

int WaitReadable(std::initializer_list<int> fds, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<struct pollfd> polled;
  for (int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int wait = timeoutMs < 0 ? -1 : left > 0 ? static_cast<int>(left) : 0;
    int n = ::poll(polled.data(), polled.size(), wait);
    if (n == 0) return -1;
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    for (size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].revents != 0) return static_cast<int>(i);
    }
  }
}

}  // namespace sys
