// Small text helpers shared by every package.
#include "utils/sys/text.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>

#include "utils/sys/utf8.h"

namespace sys {
namespace {

// White space as Unicode counts it: ASCII's, U+0085, U+00A0 and the Unicode space characters.
bool isSpace(char32_t r) {
  if (r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0 || r == 0x1680) return true;
  return (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

// Length of the white-space character that starts at s[i], 0 when there is none.
size_t spaceAt(std::string_view s, size_t i) {
  Rune r = DecodeRune(s, i);
  return r.len != 0 && isSpace(r.cp) ? r.len : 0;
}

// Length of a white-space character that ends just before s[end], 0 when there is none.
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (spaceAt(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

bool IsControlOrOverride(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r < 0xA0) || (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

std::string EscapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.len == 0) {
      out += Sprintf("\\x%02x", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (r.cp != '\n' && IsControlOrOverride(r.cp)) {
      out += Sprintf(r.len == 1 ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(r.cp));
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  return out;
}

std::string CutText(std::string_view escaped, size_t maxChars) {
  size_t chars = 0;
  for (size_t i = 0; i < escaped.size(); ++i) {
    if ((static_cast<unsigned char>(escaped[i]) & 0xC0) == 0x80) continue;  // inside a character
    if (chars++ == maxChars) return std::string(escaped.substr(0, i)) + "\u2026";
  }
  return std::string(escaped);
}

std::string ShortText(std::string_view s) { return CutText(EscapeText(QuotablePrefix(s))); }

std::string ToLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string TrimSpace(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end) {
    size_t n = spaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    size_t n = spaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

}  // namespace sys
