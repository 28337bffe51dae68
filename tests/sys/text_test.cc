// Tests of the text helpers: escaping outside text for the terminal, lower-casing.
#include "utils/sys/text.h"

#include <gtest/gtest.h>

namespace {

TEST(EscapeText, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text, 20.11 \u2014 caf\u00e9 \u65e5\u672c \U0001F600", "plain text, 20.11 \u2014 caf\u00e9 \u65e5\u672c \U0001F600"},
      {"two\nlines\n", "two\nlines\n"},
      {"back\\slash \"quoted\"", "back\\slash \"quoted\""},
      {"\x1b" "c", "\\x1bc"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"\x1b[8mhidden", "\\x1b[8mhidden"},
      {"a\rb\tc\bd\x01\x1f", "a\\x0db\\x09c\\x08d\\x01\\x1f"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b" "2J and \xc2\x80 \xc2\x9f", "csi\\u009b2J and \\u0080 \\u009f"},
      {"\xc2\xa0nbsp ok", "\xc2\xa0nbsp ok"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae", "\\u202a\\u202b\\u202c\\u202d\\u202e"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
      {"\xe2\x80\xa9\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x81\xaa"},  // neighbours of the overrides pass
      // Bytes that are not UTF-8: a lone 8-bit CSI, a cut sequence, an overlong form, a surrogate.
      {"\x9b" "2J", "\\x9b2J"},
      {"cut \xe2\x80", "cut \\xe2\\x80"},
      {"\xc0\x9b", "\\xc0\\x9b"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sys::EscapeText(c.in), c.want) << c.want;
}

// Quoted outside text is cut at 200 characters (not bytes), after escaping.
TEST(CutText, TwoHundredCharactersThenAnEllipsis) {
  std::string accents200, accents201;  // two bytes, one character each
  for (int i = 0; i < 200; ++i) accents200 += "\u00e9";
  accents201 = accents200 + "\u00e9";
  struct {
    std::string in, want;
  } cases[] = {
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a') + "\u2026"},
      {accents200, accents200},
      {accents201, accents200 + "\u2026"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sys::CutText(c.in), c.want) << c.in.size();
  EXPECT_EQ(sys::CutText("abcdef", 3), "abc\u2026");
}

TEST(ShortText, EscapesThenCuts) {
  EXPECT_EQ(sys::ShortText(std::string(198, 'a') + "\x1b[2J"), std::string(198, 'a') + "\\x\u2026");
  EXPECT_EQ(sys::ShortText("\x1b" "c"), "\\x1bc");
  std::string huge(5'000'000, 'v');
  EXPECT_EQ(sys::ShortText(huge), std::string(200, 'v') + "\u2026");
  std::string controls(5'000'000, '\x01');
  std::string want;
  for (int i = 0; i < 50; ++i) want += "\\x01";
  EXPECT_EQ(sys::ShortText(controls), want + "\u2026");
}

TEST(ToLower, OnlyASCIILetters) {
  EXPECT_EQ(sys::ToLower("Ubuntu LIKE=Debian 0-9"), "ubuntu like=debian 0-9");
  EXPECT_EQ(sys::ToLower("\xC3\x84Rch"), "\xC3\x84rch");  // "Ä" keeps its bytes
}

}  // namespace
