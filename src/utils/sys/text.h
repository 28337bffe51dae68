// Small text helpers shared by every package.
#pragma once

#include <string>
#include <string_view>

namespace sys {

// Trims white space (ASCII and the Unicode space characters) from both ends.
std::string TrimSpace(std::string_view s);

// printf-style formatting into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace sys
