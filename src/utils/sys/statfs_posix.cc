// POSIX implementation of the file-system statistics on statvfs.
#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

#include "utils/sys/statfs.h"

namespace sys {

FreeSpaceResult FreeBytes(const std::string& path) {
  struct statvfs st;
  int rc;
  do {
    rc = ::statvfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return FreeSpaceResult{0, FromErrno(errno)};
  uint64_t bytes = 0;
  // f_bavail, not f_bfree: blocks kept for root are out of reach for the installer's user.
  if (__builtin_mul_overflow(static_cast<uint64_t>(st.f_bavail), static_cast<uint64_t>(st.f_frsize), &bytes) ||
      bytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    bytes = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  }
  return FreeSpaceResult{static_cast<int64_t>(bytes), std::nullopt};
}

}  // namespace sys
