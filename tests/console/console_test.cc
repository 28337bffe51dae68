// Tests of the colour wrappers, the labelled and warning lines, visible widths and the table.
#include "utils/console/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/ptyrun.h"

namespace {

using testsupport::RunCapturingWrites;

// Bold followed by a 24-bit colour (59,130,246); the tables wrap header text in B and R. R is the
// reset.
const std::string B = "\x1b[1m\x1b[38;2;59;130;246m";  // header style
const std::string R = "\x1b[0m";

// Repeats s n times. It is needed because "─" is several bytes in UTF-8, so std::string(n, c)
// cannot build a run of it.
std::string rep(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Each wrapper gives its code, then the text untouched, then the reset. Empty text still gets both
// codes.
TEST(Colours, WrappersEncloseTextInCodeAndReset) {
  EXPECT_EQ(console::Green("ok"), "\x1b[32mok\x1b[0m");
  EXPECT_EQ(console::Red("fail"), "\x1b[31mfail\x1b[0m");
  EXPECT_EQ(console::Cyan(""), "\x1b[36m\x1b[0m");
  EXPECT_EQ(console::Gray("a b"), "\x1b[90ma b\x1b[0m");
  EXPECT_EQ(console::Orange("x"), "\x1b[38;2;255;140;0mx\x1b[0m");
  // An inner reset ends all colour; the outer colour is not restored after it.
  EXPECT_EQ(console::Gray(console::Green("ok") + " rest"), "\x1b[90m\x1b[32mok\x1b[0m rest\x1b[0m");
}

// Each case holds a name for failure messages, the printing action, and the exact bytes expected.
struct PrintCase {
  const char* name;
  std::function<void()> print;
  std::string want;
};

// RunCapturingWrites records each write(2) separately, so a one-element vector proves that the
// line went out as a single write. The cases show that PrintLabeled trims the label, keeps one
// trailing colon, and adds one when it is missing. An empty or blank label gets no colon, and the
// message keeps its spaces.
TEST(Printers, EachLineIsOneWriteOfTheExpectedBytes) {
  const std::vector<PrintCase> cases = {
      {"gray", [] { console::PrintGray("Downloading…"); }, "\x1b[90mDownloading…\x1b[0m\n"},
      {"gray empty", [] { console::PrintGray(""); }, "\x1b[90m\x1b[0m\n"},
      {"warn", [] { console::WarnOrange("Low disk space — installs may fail"); },
       "\x1b[38;2;255;140;0m\x1b[1m⚠ Low disk space — installs may fail\x1b[0m\n"},
      {"label", [] { console::PrintLabeled("Platform", "darwin/arm64"); },
       "\x1b[36mPlatform:\x1b[0m \x1b[90mdarwin/arm64\x1b[0m\n"},
      {"label trimmed", [] { console::PrintLabeled("  Node \t", " v20 "); },
       "\x1b[36mNode:\x1b[0m \x1b[90m v20 \x1b[0m\n"},
      {"label with colon", [] { console::PrintLabeled("Disk: ", "ok"); }, "\x1b[36mDisk:\x1b[0m \x1b[90mok\x1b[0m\n"},
      {"colon inside", [] { console::PrintLabeled("a:b", "m"); }, "\x1b[36ma:b:\x1b[0m \x1b[90mm\x1b[0m\n"},
      {"empty label", [] { console::PrintLabeled("", "m"); }, "\x1b[36m\x1b[0m \x1b[90mm\x1b[0m\n"},
      {"blank label", [] { console::PrintLabeled("   ", "m"); }, "\x1b[36m\x1b[0m \x1b[90mm\x1b[0m\n"},
      {"empty message", [] { console::PrintLabeled("Docker Desktop", ""); },
       "\x1b[36mDocker Desktop:\x1b[0m \x1b[90m\x1b[0m\n"},
  };
  for (const auto& c : cases) {
    // The action returns an empty report; only the captured writes are compared.
    auto writes = RunCapturingWrites([&] {
      c.print();
      return std::string();
    });
    EXPECT_EQ(writes, std::vector<std::string>{c.want}) << c.name;
  }
}

// Output on a pipe still carries the colour codes: the bytes are the same as on a terminal.
TEST(Printers, SameBytesOnAPipe) {
  auto r = testsupport::RunPiped([] {
    console::PrintLabeled("Platform", "linux/amd64 (debian)");
    console::WarnOrange("w");
    return std::string();
  });
  EXPECT_EQ(r.out, "\x1b[36mPlatform:\x1b[0m \x1b[90mlinux/amd64 (debian)\x1b[0m\n"
                   "\x1b[38;2;255;140;0m\x1b[1m⚠ w\x1b[0m\n");
}

// Only codes of the form ESC [ parameters m are skipped. Other sequences, such as "\x1b[2K", count
// every code point (4 here). Invalid bytes count one each, so the cut-off "\xe2\x9c" counts 2. No
// allowance is made for double-width characters.
TEST(VisibleWidth, CountsCodePointsOutsideColourCodes) {
  struct Case {
    std::string text;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"Component", 9},
      {B + "Status" + R, 6},
      {console::Green("ok"), 2},
      {"\x1b[38;2;1;2;3mX\x1b[0m", 1},
      {"\x1b[m", 0},
      {"\x1b[2K", 4},         // not a colour code
      {"\x1b[1A", 4},
      {"✓", 1},
      {"中文", 2},             // no double-width handling
      {"e\xcc\x81", 2},        // a combining mark counts
      {"\xff", 1},             // stray byte
      {"a\xffz", 3},
      {"\xe2\x9c", 2},         // cut-off sequence: each byte alone
      {"\xed\xa0\x80", 3},     // surrogate: not valid UTF-8
      {"\xc0\xaf", 2},         // overlong form
      {"\xf0\x9f\x98\x80", 1}, // emoji
  };
  for (const auto& c : cases) EXPECT_EQ(console::visibleWidth(c.text), c.want) << c.text;
}

// Only ESC [ followed by digits and semicolons and ending in m is removed. A colon parameter or an
// unterminated sequence stays as it is. In "\x1b[1;\x1b[32mX", the first code is broken by the
// next ESC and is kept, while "\x1b[32m" goes, leaving "\x1b[1;X".
TEST(VisibleWidth, StripRemovesOnlyColourCodes) {
  EXPECT_EQ(console::stripANSI(B + "Status" + R), "Status");
  EXPECT_EQ(console::stripANSI("a\x1b[2Kb\x1b[1;32mc"), "a\x1b[2Kbc");
  EXPECT_EQ(console::stripANSI("\x1b[A\x1b[0m"), "\x1b[A");
  struct {
    std::string text, want;
  } cases[] = {
      {"\x1b[m", ""},
      {"\x1b[;;m", ""},
      {"\x1b[1;\x1b[32mX", "\x1b[1;X"},
      {"\x1b\x1b[0m\x1b", "\x1b\x1b"},
      {"\x1b[", "\x1b["},
      {"\x1b[12", "\x1b[12"},
      {"\x1b[1:2m", "\x1b[1:2m"},
      {"a\x1b[0mb\x1b[0m\x1b[0mc", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(console::stripANSI(c.text), c.want) << testing::PrintToString(c.text);
}

// A million-digit parameter, or 200,000 bare ESC bytes, must still let the table print with exit
// status 0. The child passes visibleWidth back as its report.
TEST(VisibleWidth, LongEscapeRunsInATableCell) {
  // A cell such as a --version text made of a code with a huge run of digits, closed or not.
  const std::string digits(1'000'000, '7');
  for (const std::string& cell : {"\x1b[" + digits + "m", "\x1b[" + digits, std::string(200'000, '\x1b')}) {
    testsupport::ChildResult r = testsupport::RunPiped([&] {
      console::PrintTable({"Component", "Status"}, {{"CLI", cell}});
      return std::to_string(console::visibleWidth(cell));
    });
    EXPECT_EQ(r.status, 0);
    // A cell that ends in m is one whole colour code, so its width is 0. Otherwise nothing is
    // stripped, and since every byte is ASCII the width is the byte count: "\x1b[" plus 1,000,000
    // digits gives 1,000,002.
    EXPECT_EQ(r.report, std::to_string(cell[cell.size() - 1] == 'm' ? 0 : cell.size()));
  }
}

struct TableCase {
  const char* name;
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;
  // The expected output holds one entry per write, in order.
  std::vector<std::string> want;  // one write per line
};

TEST(PrintTable, DrawsEveryLineInOneWrite) {
  // A column's width is its widest visible content plus two for padding. "Docker Desktop" is 14,
  // giving 16; "Status" is 6, giving 8 (since "ok" and "fail" are shorter); "v20.1.0" is 7, giving
  // 9.
  const std::string top3 = "┌" + rep("─", 16) + "┬" + rep("─", 8) + "┬" + rep("─", 9) + "┐\n";
  const std::string sep3 = "├" + rep("─", 16) + "┼" + rep("─", 8) + "┼" + rep("─", 9) + "┤\n";
  const std::string bot3 = "└" + rep("─", 16) + "┴" + rep("─", 8) + "┴" + rep("─", 9) + "┘\n";
  const std::string head3 = "│ " + B + "Component" + R + "      │ " + B + "Status" + R + " │ " + B + "Detail" + R + "  │\n";

  // With no headers, nothing is printed. Rows are cut or padded to the header count. Under a
  // header spelled "domain" in any case, the first cell of a run is bold and its repeats are
  // blank, and a separator line comes before each new group. A cell that shows nothing is printed
  // as it is, not in bold. After a row with no cells, the same value is printed bold again with no
  // separator. A header with a leading space does not group.
  const std::vector<TableCase> cases = {
      {"no headers", {}, {{"a", "b"}}, {}},
      {"headers only",
       {"A", "Bb"},
       {},
       {"┌───┬────┐\n", "│ " + B + "A" + R + " │ " + B + "Bb" + R + " │\n", "├───┼────┤\n", "└───┴────┘\n"}},
      {"steps table",
       {"Component", "Status", "Detail"},
       {{"Node.js", console::Green("ok"), "v20.1.0"}, {"Docker Desktop", console::Red("fail"), ""}},
       {top3, head3, sep3, "│ Node.js        │ \x1b[32mok\x1b[0m     │ v20.1.0 │\n",
        "│ Docker Desktop │ \x1b[31mfail\x1b[0m   │         │\n", bot3}},
      {"short and long rows",
       {"A", "B"},
       {{"x"}, {"1", "2", "a much longer extra cell"}},
       {"┌───┬───┐\n", "│ " + B + "A" + R + " │ " + B + "B" + R + " │\n", "├───┼───┤\n", "│ x │   │\n",
        "│ 1 │ 2 │\n", "└───┴───┘\n"}},
      {"empty header cell and wide body cell",
       {"", "B"},
       {{"wide", "b"}},
       {"┌──────┬───┐\n", "│      │ " + B + "B" + R + " │\n", "├──────┼───┤\n", "│ wide │ b │\n",
        "└──────┴───┘\n"}},
      {"double width and erase codes count one per code point",
       {"H"},
       {{"中文"}, {"\x1b[2K"}},
       {"┌──────┐\n", "│ " + B + "H" + R + "    │\n", "├──────┤\n", "│ 中文   │\n", "│ \x1b[2K │\n",
        "└──────┘\n"}},
      {"domain grouping",
       {"DoMaIn", "Item"},
       {{"net", "a"}, {"net", "b"}, {"\x1b[32m\x1b[0m", "c"}, {"disk", "d"}},
       {"┌" + rep("─", 8) + "┬" + rep("─", 6) + "┐\n", "│ " + B + "DoMaIn" + R + " │ " + B + "Item" + R + " │\n",
        "├" + rep("─", 8) + "┼" + rep("─", 6) + "┤\n", "│ " + B + "net" + R + "    │ a    │\n",
        "│        │ b    │\n", "├" + rep("─", 8) + "┼" + rep("─", 6) + "┤\n", "│ \x1b[32m\x1b[0m       │ c    │\n",
        "├" + rep("─", 8) + "┼" + rep("─", 6) + "┤\n", "│ " + B + "disk" + R + "   │ d    │\n",
        "└" + rep("─", 8) + "┴" + rep("─", 6) + "┘\n"}},
      {"grouping skips rows without cells",
       {"domain", "X"},
       {{"a", "1"}, {}, {"a", "2"}},
       {"┌────────┬───┐\n", "│ " + B + "domain" + R + " │ " + B + "X" + R + " │\n", "├────────┼───┤\n",
        "│ " + B + "a" + R + "      │ 1 │\n", "│        │   │\n", "│ " + B + "a" + R + "      │ 2 │\n",
        "└────────┴───┘\n"}},
      {"header with spaces does not group",
       {" Domain", "X"},
       {{"a", "1"}, {"a", "2"}},
       {"┌─────────┬───┐\n", "│ " + B + " Domain" + R + " │ " + B + "X" + R + " │\n", "├─────────┼───┤\n",
        "│ a       │ 1 │\n", "│ a       │ 2 │\n", "└─────────┴───┘\n"}},
  };
  // The writes must equal want exactly: one write per line, in the same order.
  for (const auto& c : cases) {
    auto writes = RunCapturingWrites([&] {
      console::PrintTable(c.headers, c.rows);
      return std::string();
    });
    EXPECT_EQ(writes, c.want) << c.name;
  }
}

}  // namespace
