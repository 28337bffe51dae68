// Socket options of the platform, for listeners made by a library, and the closing of sockets
// taken from one.
#include "utils/sys/socket.h"

#include <sys/socket.h>
#include <unistd.h>

namespace sys {

void ListenerOptions(int fd) {
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

void ResetSockets(const std::vector<int>& fds) {
  struct linger reset = {1, 0};
  for (int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    // Never retried: after EINTR the descriptor is gone all the same on Linux.
    ::close(fd);
  }
}

}  // namespace sys
