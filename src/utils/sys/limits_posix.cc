// Resource limits of the process: how many files it may hold open.
#include "utils/sys/limits.h"

#include <sys/resource.h>

#include <cerrno>

namespace sys {

std::optional<Error> RaiseOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Wrap("getrlimit", FromErrno(errno));
  if (lim.rlim_cur == lim.rlim_max) return std::nullopt;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return Wrap("setrlimit", FromErrno(errno));
  return std::nullopt;
}

}  // namespace sys
