// Resource limits of the process: how many files it may hold open.
#pragma once

#include <optional>

#include "utils/sys/error.h"

namespace sys {

// Raises the soft limit on open descriptors to the hard limit, so a server with many
// connections is not held to a small default.
std::optional<Error> RaiseOpenFileLimit();

}  // namespace sys
