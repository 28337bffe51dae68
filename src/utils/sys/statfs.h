// File-system statistics: the space an ordinary user may still write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "utils/sys/error.h"

namespace sys {

struct FreeSpaceResult {
  int64_t bytes = 0;         // 0 on failure
  std::optional<Error> err;  // the system's error, unchanged
};

// Bytes available to unprivileged users on the file system holding path: the blocks available
// to them times the fragment size (root's reserve excluded).
FreeSpaceResult FreeBytes(const std::string& path);

}  // namespace sys
