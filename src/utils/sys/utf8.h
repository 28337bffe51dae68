// UTF-8 walking by code point, where a byte that starts no valid sequence counts as one.
#pragma once

#include <cstddef>
#include <string_view>

namespace sys {

// Length of the code point that starts at s[i]: 1 to 4 for a valid sequence, 1 for a stray byte.
size_t RuneLen(std::string_view s, size_t i);

// Number of code points in s, every stray byte counted as one.
size_t RuneCount(std::string_view s);

}  // namespace sys
