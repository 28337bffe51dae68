// Tests of the UTF-8 decoder that escaping, quoting and terminal widths share.
#include "utils/sys/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each case decodes at byte offset `at`. A valid sequence gives its code point and byte length. An
// invalid one gives length 0, as when offset 1 of "\xc3\xa9" lands on the continuation byte 0xA9.
TEST(DecodeRune, Table) {
  struct Case {
    std::string in;
    size_t at;
    char32_t cp;
    size_t len;  // 0: invalid at `at`
  } cases[] = {
      {"A", 0, 'A', 1},
      {std::string("\0", 1), 0, 0, 1},
      {"\x7f", 0, 0x7F, 1},
      {"a\xc3\xa9", 1, 0xE9, 2},
      {"\xc2\x80", 0, 0x80, 2},
      {"\xdf\xbf", 0, 0x7FF, 2},
      {"\xe0\xa0\x80", 0, 0x800, 3},
      {"\xed\x9f\xbf", 0, 0xD7FF, 3},
      {"\xee\x80\x80", 0, 0xE000, 3},
      {"\xef\xbf\xbf", 0, 0xFFFF, 3},
      {"\xf0\x90\x80\x80", 0, 0x10000, 4},
      {"\xf0\x9f\x98\x80!", 0, 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0, 0x10FFFF, 4},
      // Stray continuation bytes and bytes that start nothing.
      {"\x80", 0, 0, 0},
      {"\xbf", 0, 0, 0},
      {"\xc3\xa9", 1, 0, 0},
      {"\xf5\x80\x80\x80", 0, 0, 0},
      {"\xf8\x88\x80\x80\x80", 0, 0, 0},
      {"\xff", 0, 0, 0},
      // Overlong forms.
      {"\xc0\x80", 0, 0, 0},
      {"\xc1\xbf", 0, 0, 0},
      {"\xe0\x9f\xbf", 0, 0, 0},
      {"\xf0\x8f\xbf\xbf", 0, 0, 0},
      // Surrogates.
      {"\xed\xa0\x80", 0, 0, 0},
      {"\xed\xbf\xbf", 0, 0, 0},
      // Above U+10FFFF.
      {"\xf4\x90\x80\x80", 0, 0, 0},
      {"\xf7\xbf\xbf\xbf", 0, 0, 0},
      // A continuation byte missing inside the text.
      {"\xc3" "A", 0, 0, 0},
      {"\xe2\x28\xa1", 0, 0, 0},
      {"\xe2\x82" "A", 0, 0, 0},
      {"\xf0\x9f\x98" "A", 0, 0, 0},
      // Cut short by the end of the text.
      {"\xc3", 0, 0, 0},
      {"x\xe2\x82", 1, 0, 0},
      {"\xf0\x9f\x98", 0, 0, 0},
      {"\xf4\x8f\xbf", 0, 0, 0},
  };
  for (const auto& c : cases) {
    sys::Rune r = sys::DecodeRune(c.in, c.at);
    EXPECT_EQ(r.len, c.len) << testing::PrintToString(c.in) << " at " << c.at;
    // The code point is compared only for valid cases, so nothing depends on what the decoder puts
    // in `cp` for invalid input.
    if (c.len != 0) {
      EXPECT_EQ(static_cast<uint32_t>(r.cp), static_cast<uint32_t>(c.cp)) << testing::PrintToString(c.in);
    }
    // RuneLen steps over an invalid byte by exactly one, so a caller always moves forward. For
    // "x\xe2\x82" at offset 1 the step is 1, not the 2 bytes left.
    EXPECT_EQ(sys::RuneLen(c.in, c.at), c.len == 0 ? 1 : c.len) << testing::PrintToString(c.in);
  }
}

// Every code point encoded the standard way decodes back whole.
TEST(DecodeRune, EveryCodePointRoundTrips) {
  // Standard encoding with no surrogate check, so it also builds the three-byte forms of
  // U+D800..U+DFFF that the decoder must reject. For example, U+E9 (233) gives 0xC0|(233>>6)=0xC3
  // and 0x80|(233&0x3F)=0xA9.
  auto encode = [](char32_t cp) {
    std::string s;
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
  };
  size_t failures = 0;
  // Covers all 0x110000 code points, but stops after five failures to keep the report short.
  for (char32_t cp = 0; cp <= 0x10FFFF && failures < 5; ++cp) {
    std::string s = encode(cp);
    sys::Rune r = sys::DecodeRune(s, 0);
    bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    // Surrogates must decode as invalid (length 0). Every other code point must decode to its full
    // encoded length.
    size_t want = surrogate ? 0 : s.size();
    if (r.len != want || (want != 0 && r.cp != cp)) {
      ++failures;
      ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(cp) << ": len " << r.len << ", cp "
                    << static_cast<uint32_t>(r.cp);
    }
  }
}

// RuneCount counts each byte of an invalid sequence as one rune. The cut "\xe2\x82" counts 2, and
// a surrogate's three bytes plus "x" count 4. The mixed case is c,a,f,é, space, one CJK character,
// space and one emoji: 8.
TEST(RuneCount, StrayBytesCountAsOne) {
  struct {
    std::string in;
    size_t want;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", 8},
      {"\xff\xfe", 2},
      {"\xe2\x82", 2},
      {"\xed\xa0\x80x", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(sys::RuneCount(c.in), c.want) << testing::PrintToString(c.in);
}

}  // namespace
