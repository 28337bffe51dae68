// Socket options of the platform, for listeners made by a library.
#include "utils/sys/socket.h"

#include <sys/socket.h>

namespace sys {

void ListenerOptions(int fd) {
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

}  // namespace sys
