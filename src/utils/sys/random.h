// Random bytes from the kernel, for secrets such as the web installer's per-run token.
#pragma once

#include <cstddef>
#include <optional>

#include "utils/sys/error.h"

namespace sys {

// Fills out with size bytes from the kernel's random source (getrandom), waiting until it is
// seeded; an interrupted call is resumed.
std::optional<Error> RandomBytes(unsigned char* out, size_t size);

}  // namespace sys
