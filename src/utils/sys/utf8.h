// UTF-8 decoding by code point, where a byte that starts no valid sequence counts as one.
#pragma once

#include <cstddef>
#include <string_view>

namespace sys {

// A decoded code point and the number of bytes it took; len is 0 when s[i] starts no valid
// sequence: a stray continuation byte, an overlong form, a surrogate, a value above U+10FFFF,
// or a sequence cut short by the end of s.
struct Rune {
  char32_t cp = 0;
  size_t len = 0;
};

// The code point that starts at s[i] (i < s.size()).
Rune DecodeRune(std::string_view s, size_t i);

// Length of the code point that starts at s[i]: 1 to 4 for a valid sequence, 1 for a stray byte.
size_t RuneLen(std::string_view s, size_t i);

// Number of code points in s, every stray byte counted as one.
size_t RuneCount(std::string_view s);

}  // namespace sys
