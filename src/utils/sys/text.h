// Small text helpers shared by every package.
#pragma once

#include <string>
#include <string_view>

namespace sys {

// Trims white space (ASCII and the Unicode space characters) from both ends.
std::string TrimSpace(std::string_view s);

// ASCII letters lower-cased; every other byte as it is.
std::string ToLower(std::string s);

// A code point a terminal must not get raw: C0 and C1 controls, DEL and the bidirectional
// overrides (U+202A-U+202E, U+2066-U+2069).
bool IsControlOrOverride(char32_t r);

// Outside text made safe for a terminal: C0 controls but the line end, DEL, ESC, C1 controls, the
// bidirectional overrides (U+202A-U+202E, U+2066-U+2069) and bytes that are not UTF-8 are written
// as \xNN or \uNNNN. Ordinary text comes back unchanged.
std::string EscapeText(std::string_view s);

// Outside text quoted in a message is cut at this many characters.
inline constexpr size_t kMaxQuotedChars = 200;

// Escaped text cut after maxChars characters (UTF-8 code points), with "…" added when cut.
std::string CutText(std::string_view escaped, size_t maxChars = kMaxQuotedChars);

// The start of s that any escaping still shows whole after CutText: a character takes at most
// 4 bytes and escapes to at least one character, so the rest need not be escaped at all.
inline std::string_view QuotablePrefix(std::string_view s) { return s.substr(0, (kMaxQuotedChars + 1) * 4); }

// EscapeText then CutText; reads only QuotablePrefix(s).
std::string ShortText(std::string_view s);

// printf-style formatting into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace sys
