// Free space of a file system on Unix systems.
#include "utils/envcheck/disk.h"
#include "utils/sys/statfs.h"

namespace envcheck {

FreeResult FreeBytes(const std::string& path) {
  sys::FreeSpaceResult r = sys::FreeBytes(path);
  return FreeResult{r.bytes, r.err};
}

}  // namespace envcheck
