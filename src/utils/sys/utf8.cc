// UTF-8 decoding by code point.
#include "utils/sys/utf8.h"

namespace sys {

Rune DecodeRune(std::string_view s, size_t i) {
  // Bytes are read as unsigned, so lead bytes from 0x80 up compare as 0x80-0xFF. k above 0 is read
  // only after the bounds check at 342.
  auto at = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[i + k]); };
  unsigned c = at(0);
  if (c < 0x80) return {c, 1};
  size_t n;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 can only lead overlong two-byte forms, so they fall to the invalid branch.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {};
  }
  if (i + n > s.size()) return {};
  if (at(1) < lo || at(1) > hi) return {};
  // 0x7F >> n keeps the lead byte's payload bits: 0x1F for n=2, 0x0F for n=3, 0x07 for n=4. For
  // "é" (C3 A9), cp = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if (at(k) < 0x80 || at(k) > 0xBF) return {};
    cp = (cp << 6) | (at(k) & 0x3F);
  }
  return {cp, n};
}

size_t RuneLen(std::string_view s, size_t i) {
  size_t n = DecodeRune(s, i).len;
  // An invalid byte still advances by one, so RuneCount always moves forward.
  return n == 0 ? 1 : n;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); i += RuneLen(s, i)) ++count;
  return count;
}

}  // namespace sys
