// Random bytes from the kernel, for secrets such as the web installer's per-run token.
#include "utils/sys/random.h"

#include <sys/random.h>

#include <cerrno>

namespace sys {

std::optional<Error> RandomBytes(unsigned char* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::getrandom(out + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wrap("getrandom", FromErrno(errno));
    done += static_cast<size_t>(n);
  }
  return std::nullopt;
}

}  // namespace sys
