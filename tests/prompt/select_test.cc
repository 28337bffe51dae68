// Tests of the selection menu (on a pseudo-terminal), its numbered fallback and the confirmation.
#include "utils/prompt/select.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ptyrun.h"
#include "tests/support/support.h"
#include "utils/sys/text.h"
#include "utils/sys/utf8.h"

namespace {

using testsupport::Pty;
using testsupport::RunPiped;

const std::string kHint = "\t\x1b[90m↑↓ move · Enter confirm · Esc cancel\x1b[0m";

std::string line(const std::string& text) { return "\x1b[2K\r" + text + "\r\n"; }

std::string report(const prompt::Selection& s) { return sys::Sprintf("%d|%s", s.index, sys::TextOf(s.err).c_str()); }

testsupport::ChildFn menu(std::string title, std::vector<std::string> options, int def) {
  return [=] { return report(prompt::Select(title, options, def)); };
}

std::vector<std::string> names(int n) {
  std::vector<std::string> v;
  for (int i = 1; i <= n; ++i) v.push_back("opt" + std::to_string(i));
  return v;
}

// Captures what a drawing function writes to standard output.
std::string drawn(const std::function<void()>& draw) {
  return RunPiped([&] {
    draw();
    return std::string();
  }).out;
}

// ---- pieces of the menu ----

TEST(Title, StyleAndPrimaryLine) {
  struct Case {
    std::string in, style;
  };
  for (const auto& c : std::vector<Case>{{"Continue?", "Continue?:"},
                                         {"  Pick: ", "Pick:"},
                                         {"", "Select:"},
                                         {" \t ", "Select:"},
                                         {"a:b", "a:b:"}}) {
    EXPECT_EQ(prompt::titleStyle(c.in), c.style) << c.in;
  }
  EXPECT_EQ(prompt::selectTitlePrimary(" First \nsecond"), " First ");
  EXPECT_EQ(prompt::selectTitlePrimary("only"), "only");
}

TEST(Truncate, CutsVisibleCodePointsAndKeepsEscapes) {
  struct Case {
    std::string text;
    int width;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"abcdef", 0, "abcdef"},
      {"abcdef", -3, "abcdef"},
      {"abcdef", 6, "abcdef"},
      {"abcdef", 5, "abcd…\x1b[0m"},
      {"ab", 1, "…"},
      {"a", 1, "a"},
      {"\x1b[32mgreen\x1b[0m", 5, "\x1b[32mgreen\x1b[0m"},  // codes do not count
      {"\x1b[32mgreen\x1b[0m", 4, "\x1b[32mgre…\x1b[0m"},  // nothing after the stop point
      {"\x1b[2Kabc", 2, "\x1b[2Ka…\x1b[0m"},              // any escape ending in a letter
      {"\tmove ↑↓", 4, "\tmo…\x1b[0m"},                   // a tab counts one
      {"中文中文", 3, "中文…\x1b[0m"},
  };
  for (const auto& c : cases) EXPECT_EQ(prompt::truncate(c.text, c.width), c.want) << c.text << " " << c.width;
  EXPECT_EQ(prompt::stripANSI("\x1b[32mok\x1b[0m \x1b[2Kx\x1b[1A"), "ok x");
  EXPECT_EQ(prompt::stripANSI("a\x1b[12"), "a");  // an unfinished escape runs to the end
}

TEST(Window, ClampOffsetMovesTheLeast) {
  struct Case {
    int idx, n, vis, offset, want;
  };
  for (const auto& c : std::vector<Case>{{0, 3, 3, 0, 0},
                                         {12, 20, 12, 0, 1},
                                         {19, 20, 12, 0, 8},
                                         {0, 20, 12, 8, 0},
                                         {5, 20, 12, 3, 3},
                                         {15, 20, 12, 0, 4},
                                         {2, 5, 5, 4, 0}}) {
    EXPECT_EQ(prompt::clampOffset(c.idx, c.n, c.vis, c.offset), c.want) << c.idx << "/" << c.n << " at " << c.offset;
  }
}

// The keys in bytes, in order: C cancel, L leave, E enter, U up, D down, Z stop, - nothing, and
// + for an unfinished escape sequence at the end.
std::string keysOf(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    size_t used = 0;
    prompt::Key k = prompt::nextKey(bytes, used);
    if (!out.empty()) out += ' ';
    if (used == 0) return out + "+";
    out += "-CLEUDZ"[static_cast<int>(k)];
    bytes.remove_prefix(used);
  }
  return out;
}

TEST(Keys, EachKeyOfARead) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"\x03", "C"},           {"\x03q", "C L"},        {"q", "L"},
      {"Qjj", "L D D"},        {"\r", "E"},             {"\n", "E"},
      {"\rq", "E L"},          {"\x1b[A", "U"},         {"\x1b[Ajk", "U D U"},
      {"k", "U"},              {"K", "U"},              {"\x1b[B", "D"},
      {"\x1b[B\x1b[B", "D D"}, {"j", "D"},              {"J", "D"},
      {"jj", "D D"},           {"kj", "U D"},           {"\x1b[B\r", "D E"},
      {"\x1bOA", "-"},         {"\x1bOB", "-"},         {"\x1bOC", "-"},
      {"\x1bOAj", "- D"},      {"\x1bOBk", "- U"},
      {"\x1b[C", "-"},         {"\x1b[D", "-"},         {"\x1b[H", "-"},
      {"\x1b[F", "-"},         {"\x1b[1;5A", "-"},      {"\x1b\x1b", "-"},
      {"\x1bx", "-"},          {"1", "-"},              {"\t", "-"},
      {" ", "-"},              {"", ""},                {"\x1b", "+"},
      {"\x1b[", "+"},          {"\x1bO", "+"},          {"\x1b[1;", "+"},
      {"j\x1b", "D +"},        {"\x1b[\x03", "- C"},    {"\x1a", "Z"},
      {"\x1aj\r", "Z D E"},    {"j\x1a", "D Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(keysOf(c.bytes), c.want) << testing::PrintToString(c.bytes);
  // A sequence that never ends is dropped, not waited for without end.
  std::string endless = keysOf("\x1b[" + std::string(40, '1'));
  EXPECT_EQ(endless.back(), '-') << endless;
}

TEST(Render, FirstDrawingByteForByte) {
  int offset = 0;
  auto r = RunPiped([&] {
    return std::to_string(prompt::renderSelect("Continue?", {"Yes", "No", "\x1b[32mok\x1b[0m done"}, 1, offset, 0, 80));
  });
  EXPECT_EQ(r.report, "6");
  const std::string& out = r.out;
  EXPECT_EQ(out, line("") + line("Continue?:") + line("\t  Yes") + line("\t\x1b[36m❯ No\x1b[0m") +
                     line("\t  \x1b[32mok\x1b[0m done") + line(kHint));
}

TEST(Render, SelectedOptionStaysCyanAfterInnerResets) {
  int offset = 0;
  std::string out = drawn([&] { prompt::renderSelect("", {"\x1b[32mok\x1b[0m done"}, 0, offset, 0, 80); });
  EXPECT_EQ(out, line("") + line("Select:") + line("\t\x1b[36m❯ \x1b[32mok\x1b[0m\x1b[36m done\x1b[0m") + line(kHint));
}

TEST(Render, RedrawMovesUpAndBlanksWhatALongerDrawingLeft) {
  int offset = 0;
  auto r = RunPiped([&] { return std::to_string(prompt::renderSelect("Two\n  lines ", {"a"}, 0, offset, 7, 80)); });
  EXPECT_EQ(r.report, "7");
  const std::string& out = r.out;
  EXPECT_EQ(out, "\x1b[7A" + line("") + line("Two:") + line("  lines ") + line("\t\x1b[36m❯ a\x1b[0m") + line(kHint) +
                     line("") + line(""));
}

TEST(Render, ScrollsWithMoreThanTwelveOptions) {
  int offset = 0;
  auto opts = names(20);
  auto r = RunPiped([&] { return std::to_string(prompt::renderSelect("T", opts, 12, offset, 0, 80) * 100 + offset); });
  EXPECT_EQ(r.report, "1501") << "15 lines, window from the second option";
  const std::string& out = r.out;
  std::string want = line("") + line("T:");
  for (int i = 1; i < 12; ++i) want += line("\t  opt" + std::to_string(i + 1));
  want += line("\t\x1b[36m❯ opt13\x1b[0m");
  want += line("\t\x1b[90m(13/20) ↑↓ move · Enter confirm · Esc cancel\x1b[0m");
  EXPECT_EQ(out, want);
}

TEST(Render, CutsLinesToTheWidth) {
  int offset = 0;
  std::vector<std::string> opts = {"a", "ab", "abcdef"};
  std::string narrow = drawn([&] { prompt::renderSelect("A long title line", opts, 0, offset, 0, 11); });
  EXPECT_EQ(narrow, line("") + line("A long tit…\x1b[0m") + line("\t\x1b[36m❯ a\x1b[0m") + line("\t  …") +
                        line("\t  …") + line("\t\x1b[90m↑↓…\x1b[0m"));
  std::string tiny = drawn([&] { prompt::renderSelect("T", opts, 2, offset, 0, 10); });
  EXPECT_EQ(tiny, line("") + line("T:") + line("\t  a") + line("\t  ab") + line("\t\x1b[36m❯ abcdef\x1b[0m") +
                      line("\t\x1b[90m↑…\x1b[0m"));
}

// Columns a drawn line takes on a terminal of that width: a tab moves to the next multiple of
// 8 but not past the last column, escape sequences take none, a wrap shows as more than width.
int screenColumns(std::string_view text, int width) {
  int col = 0;
  bool esc = false;
  for (size_t i = 0; i < text.size(); i += sys::RuneLen(text, i)) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b || esc) {
      esc = c == 0x1b || !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
      continue;
    }
    col = c == '\t' ? std::min((col / 8 + 1) * 8, width - 1) : col + 1;
  }
  return col;
}

TEST(Render, EveryLineFitsItsTerminalSoRedrawsDoNotCreep) {
  int offset = 0;
  for (int n : {3, 20}) {
    for (int width = 11; width <= 90; ++width) {
      std::string out = drawn([&] { prompt::renderSelect("Pick one", names(n), n - 1, offset, 0, width); });
      size_t pos = 0;
      for (size_t end; (end = out.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
        std::string_view text = std::string_view(out).substr(pos, end - pos);
        EXPECT_LE(screenColumns(text, width), width) << width << " columns: " << testing::PrintToString(std::string(text));
      }
    }
  }
  // From 44 columns the hint of a short list is whole, as before.
  EXPECT_EQ(prompt::truncateColumns(kHint, 44), kHint);
  EXPECT_EQ(prompt::truncateColumns(kHint, 43), "\t\x1b[90m↑↓ move · Enter confirm · Esc canc…\x1b[0m");
}

TEST(Render, ClearAndEcho) {
  EXPECT_EQ(drawn([] { prompt::clearSelect(3); }), "\x1b[3A\x1b[2K\r\n\x1b[2K\r\n\x1b[2K\r\n\x1b[3A");
  EXPECT_EQ(drawn([] { prompt::clearSelect(0); }), "");
  EXPECT_EQ(drawn([] { prompt::echoChoice("Continue?", "Next"); }), "\x1b[36mContinue?:\x1b[0m \x1b[90mNext\x1b[0m\r\n");
}

// ---- the menu on a terminal ----

// The drawing of title "Go" with options A, B, C and the given selection, as the first drawing.
std::string abcDrawing(int sel) {
  std::string out = line("") + line("Go:");
  const char* opts[] = {"A", "B", "C"};
  for (int i = 0; i < 3; ++i) out += line(i == sel ? std::string("\t\x1b[36m❯ ") + opts[i] + "\x1b[0m" : std::string("\t  ") + opts[i]);
  return out + line(kHint);
}
const std::string kClear6 = "\x1b[6A" + std::string("\x1b[2K\r\n\x1b[2K\r\n\x1b[2K\r\n\x1b[2K\r\n\x1b[2K\r\n\x1b[2K\r\n") + "\x1b[6A";

TEST(Menu, MovesWithArrowsAndLettersAndWraps) {
  Pty pty(menu("Go", {"A", "B", "C"}, 0));
  ASSERT_TRUE(pty.WaitFor("Esc cancel"));
  struct Step {
    std::string key;
    int sel;
  };
  for (const auto& s : std::vector<Step>{{"\x1b[A", 2}, {"j", 0}, {"\x1b[B", 1}, {"K", 0}, {"k", 2}, {"J", 0}, {"\x1b[B\x1b[B", 2}}) {
    size_t from = pty.Output().size();
    pty.Send(s.key);
    ASSERT_TRUE(pty.WaitFor("\x1b[6A" + abcDrawing(s.sel), from)) << testing::PrintToString(s.key);
  }
  pty.Send("\r");
  ASSERT_EQ(pty.Wait(), 0);
  EXPECT_EQ(pty.Report(), "2|");
  EXPECT_TRUE(testsupport::SameMode(pty.Mode(), pty.InitialMode()));
}

TEST(Menu, KeysOfOneReadCountInOrderUpToTheOneThatEndsIt) {
  struct Case {
    std::string keys;  // one write
    std::string want;
  } cases[] = {
      {"\x1b[B\r", "1|"}, {"jj\r", "2|"}, {"j\rj", "1|"}, {"\x1b[A\r", "2|"},
      {"jq", "-1|"},      {"jk\x03", "-1|cancelled"},     {"\x1bOB\x1bOB\n", "0|"},
      {"\x1bOAj\r", "1|"},
  };
  for (const auto& c : cases) {
    Pty pty(menu("Go", {"A", "B", "C"}, 0));
    ASSERT_TRUE(pty.WaitFor("Esc cancel"));
    pty.Send(c.keys);
    ASSERT_EQ(pty.Wait(), 0) << testing::PrintToString(c.keys);
    EXPECT_EQ(pty.Report(), c.want) << testing::PrintToString(c.keys);
    EXPECT_TRUE(testsupport::SameMode(pty.Mode(), pty.InitialMode()));
  }
}

TEST(Menu, AKeySplitAcrossTwoReadsIsStillOneKey) {
  // The wait for the rest of a key is long here, so a loaded machine cannot run past it.
  struct Split {
    std::string first, second, want;
  } splits[] = {{"\x1b", "[B", "1|"}, {"\x1b[", "B", "1|"}, {"j\x1b", "[B", "2|"}, {"\x1bO", "B", "0|"}};
  for (const auto& s : splits) {
    Pty pty([] { return report(prompt::selectMenu("Go", {"A", "B", "C"}, 0, 120'000)); });
    ASSERT_TRUE(pty.WaitFor("Esc cancel"));
    pty.Send(s.first);  // returns once the menu has read it
    pty.Send(s.second);
    pty.Send("\r");
    ASSERT_EQ(pty.Wait(), 0);
    EXPECT_EQ(pty.Report(), s.want) << testing::PrintToString(s.first);
  }
}

TEST(Menu, ALoneEscapeLeavesOnceTheWaitIsOver) {
  for (int waitMs : {prompt::escapeWaitMs, 0}) {
    Pty pty([waitMs] { return report(prompt::selectMenu("Go", {"A", "B", "C"}, 1, waitMs)); });
    ASSERT_TRUE(pty.WaitFor("Esc cancel"));
    pty.Send("\x1b");
    ASSERT_EQ(pty.Wait(), 0);
    EXPECT_EQ(pty.Report(), "-1|");
    EXPECT_EQ(pty.Output(), abcDrawing(1) + kClear6);
  }
}

TEST(Menu, IgnoredKeysNeitherMoveNorRedraw) {
  Pty pty(menu("Go", {"A", "B", "C"}, 1));
  ASSERT_TRUE(pty.WaitFor("Esc cancel"));
  for (std::string key :
       {"\x1b[C", "\x1b[D", "\x1b[H", "\x1b[F", "\x1bOA", "\x1bOB", "\x1bOC", "\x1b[1;5A", "\x1bx", "1", "\t", " ", "x"})
    pty.Send(key);
  pty.Send("\n");
  ASSERT_EQ(pty.Wait(), 0);
  EXPECT_EQ(pty.Report(), "1|");
  EXPECT_EQ(pty.Output(), abcDrawing(1) + kClear6 + "\x1b[36mGo:\x1b[0m \x1b[90mB\x1b[0m\r\n");
}

TEST(Menu, EnterErasesTheMenuAndEchoesTheChoice) {
  Pty pty(menu("Continue?", {"\x1b[32mNext\x1b[0m", "Back"}, -1));
  ASSERT_TRUE(pty.WaitFor("Esc cancel"));
  pty.Send("\rjunk");
  ASSERT_EQ(pty.Wait(), 0);
  EXPECT_EQ(pty.Report(), "0|");
  const std::string tail = "\x1b[5A\x1b[2K\r\n\x1b[2K\r\n\x1b[2K\r\n\x1b[2K\r\n\x1b[2K\r\n\x1b[5A"
                           "\x1b[36mContinue?:\x1b[0m \x1b[90mNext\x1b[0m\r\n";
  ASSERT_GE(pty.Output().size(), tail.size());
  EXPECT_EQ(pty.Output().substr(pty.Output().size() - tail.size()), tail);
  EXPECT_TRUE(testsupport::SameMode(pty.Mode(), pty.InitialMode()));
}

TEST(Menu, LeavingGivesMinusOneWithoutError) {
  for (std::string key : {"\x1b", "q", "Q", "qj"}) {
    Pty pty(menu("Go", {"A", "B", "C"}, 2));
    ASSERT_TRUE(pty.WaitFor("Esc cancel"));
    pty.Send(key);
    ASSERT_EQ(pty.Wait(), 0);
    EXPECT_EQ(pty.Report(), "-1|") << testing::PrintToString(key);
    EXPECT_EQ(pty.Output(), abcDrawing(2) + kClear6);
    EXPECT_TRUE(testsupport::SameMode(pty.Mode(), pty.InitialMode()));
  }
}

TEST(Menu, CtrlCCancelsWithoutASignalAndRestoresTheMode) {
  Pty pty(menu("Go", {"A", "B", "C"}, 0));
  ASSERT_TRUE(pty.WaitFor("Esc cancel"));
  EXPECT_FALSE(pty.Mode().c_lflag & (ICANON | ECHO | ISIG)) << "raw while the menu is up";
  pty.Send("\x03");
  ASSERT_EQ(pty.Wait(), 0) << "the process is not signalled";
  EXPECT_EQ(pty.Report(), "-1|cancelled");
  EXPECT_EQ(pty.Output(), abcDrawing(0) + kClear6);
  EXPECT_TRUE(testsupport::SameMode(pty.Mode(), pty.InitialMode()));
}

TEST(Menu, ScrollsPastTheTwelfthOption) {
  Pty pty(menu("Pick", names(20), 11));
  ASSERT_TRUE(pty.WaitFor("(12/20)"));
  size_t from = pty.Output().size();
  pty.Send("j");
  ASSERT_TRUE(pty.WaitFor("(13/20)", from));
  std::string redraw = pty.Output().substr(from);
  EXPECT_EQ(redraw.find(line("\t  opt1")), std::string::npos);
  EXPECT_NE(redraw.find(line("\t  opt2")), std::string::npos);
  EXPECT_NE(redraw.find(line("\t\x1b[36m❯ opt13\x1b[0m")), std::string::npos);
  from = pty.Output().size();
  pty.Send("\x1b[A");
  ASSERT_TRUE(pty.WaitFor("(12/20)", from));
  from = pty.Output().size();
  pty.Send("q");
  ASSERT_EQ(pty.Wait(), 0);
  EXPECT_EQ(pty.Report(), "-1|");
}

TEST(Menu, DefaultBeyondTheFirstWindowIsOnItsLastRow) {
  Pty pty(menu("Pick", names(20), 15));
  ASSERT_TRUE(pty.WaitFor("(16/20)"));
  std::string first = pty.Output();
  std::string want = line("") + line("Pick:");
  for (int i = 5; i <= 15; ++i) want += line("\t  opt" + std::to_string(i));
  want += line("\t\x1b[36m❯ opt16\x1b[0m") + line("\t\x1b[90m(16/20) ↑↓ move · Enter confirm · Esc cancel\x1b[0m");
  EXPECT_EQ(first, want);
  pty.Send("\r");
  ASSERT_EQ(pty.Wait(), 0);
  EXPECT_EQ(pty.Report(), "15|");
}

TEST(Menu, OneOptionStaysSelectedAndRedraws) {
  Pty pty(menu("Only", {"one"}, 0));
  ASSERT_TRUE(pty.WaitFor("Esc cancel"));
  size_t from = pty.Output().size();
  pty.Send("j");
  ASSERT_TRUE(pty.WaitFor("\x1b[4A", from));
  pty.Send("\r");
  ASSERT_EQ(pty.Wait(), 0);
  EXPECT_EQ(pty.Report(), "0|");
}

TEST(Menu, UsesTheWidthOfTheTerminal) {
  Pty pty(menu("A long title line", {"a", "ab"}, 0), 11);
  ASSERT_TRUE(pty.WaitFor("\x1b[2K\r\t\x1b[90m↑↓…\x1b[0m\r\n"));  // the tab takes 8 of the 11
  EXPECT_NE(pty.Output().find(line("A long tit…\x1b[0m")), std::string::npos);
  pty.Send("q");
  ASSERT_EQ(pty.Wait(), 0);
}

TEST(Menu, TerminatingSignalRestoresTheModeFirst) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGABRT, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM,
                  SIGPROF, SIGIO, SIGSYS, SIGTRAP, SIGRTMIN, SIGRTMAX}) {
    Pty pty([sig] {
      struct rlimit noCore {0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      ::signal(sig, SIG_DFL);  // a shell's background job starts with SIGINT and SIGQUIT ignored
      return report(prompt::Select("Go", {"A", "B"}, 0));
    });
    ASSERT_TRUE(pty.WaitFor("Esc cancel"));
    ASSERT_FALSE(testsupport::SameMode(pty.Mode(), pty.InitialMode()));
    pty.Signal(sig);
    EXPECT_EQ(pty.Wait(), 128 + sig) << "the signal keeps its default action";
    EXPECT_TRUE(testsupport::SameMode(pty.Mode(), pty.InitialMode())) << strsignal(sig);
  }
}

// ---- stopped and continued as a job under a shell ----

bool rawMode(const struct termios& t) { return !(t.c_lflag & (ICANON | ECHO | ISIG)); }

// The menu's answer, then whether the stop and continue signals have their default actions again.
std::string menuThenActions() {
  std::string r = report(prompt::Select("Go", {"A", "B", "C"}, 0));
  for (int sig : {SIGTSTP, SIGCONT}) {
    struct sigaction sa {};
    ::sigaction(sig, nullptr, &sa);
    r += sa.sa_handler == SIG_DFL ? " dfl" : " changed";
  }
  return r;
}

TEST(Menu, StopGivesTheTerminalBackAndContinueRedrawsInRawMode) {
  // s: SIGTSTP from outside; z: Ctrl+Z typed in the menu; b: continued in the background (the
  // shell keeps the terminal); f: continued in the foreground, as a shell's fg.
  for (std::string steps : {"sf", "sbf", "bf", "bsf", "sbbf", "sfsf", "zf", "zbf", "zfsf", "sfzf"}) {
    SCOPED_TRACE(steps);
    Pty pty(menuThenActions, 80, 24, testsupport::PtyRun::Job);
    ASSERT_TRUE(pty.WaitFor("Esc cancel"));
    pty.Send("j");
    ASSERT_TRUE(pty.WaitFor("\x1b[6A" + abcDrawing(1)));
    size_t drawnTo = pty.Output().size();
    bool inFront = true;  // running with the terminal
    for (char step : steps) {
      SCOPED_TRACE(step);
      const struct termios before = pty.Mode();
      if (step == 's' || step == 'z') {
        if (step == 's') pty.Signal(SIGTSTP);
        if (step == 'z') pty.Send("\x1a");
        ASSERT_EQ(pty.WaitState("T"), 'T') << "not stopped";
        if (inFront) {
          EXPECT_TRUE(testsupport::SameMode(pty.Mode(), pty.InitialMode())) << "the terminal's own mode while stopped";
        } else {
          EXPECT_TRUE(testsupport::SameMode(pty.Mode(), before)) << "stopped already: the terminal is left alone";
        }
        inFront = false;
      } else if (step == 'b') {
        pty.Background();
        // It wants its terminal back to read a key, so it stops as other programs do, and the
        // shell's fg will continue it.
        ASSERT_EQ(pty.WaitState("T"), 'T') << "stopped by its terminal";
        EXPECT_TRUE(testsupport::SameMode(pty.Mode(), before)) << "in the background the terminal is left alone";
        EXPECT_EQ(pty.Output().size(), drawnTo) << "nothing drawn in the background";
        inFront = false;
      } else {
        pty.Foreground();
        ASSERT_TRUE(pty.WaitFor(abcDrawing(1), drawnTo)) << testing::PrintToString(pty.Output().substr(drawnTo));
        // Afresh where the cursor is, below what the shell wrote meanwhile, and only once.
        EXPECT_EQ(pty.Output().substr(drawnTo), abcDrawing(1));
        EXPECT_TRUE(rawMode(pty.Mode()));
        drawnTo = pty.Output().size();
        inFront = true;
      }
    }
    pty.Send("\x1b[B");
    ASSERT_TRUE(pty.WaitFor("\x1b[6A" + abcDrawing(2), drawnTo));
    pty.Send("\r");
    ASSERT_EQ(pty.Wait(), 0);
    EXPECT_EQ(pty.Report(), "2| dfl dfl");
    EXPECT_TRUE(testsupport::SameMode(pty.Mode(), pty.InitialMode()));
  }
}

// Stops the menu with sig; the shell takes the terminal and continues the job in the background,
// where the menu stops again for its terminal.
void stopThenBackground(Pty& pty, int sig) {
  ASSERT_TRUE(pty.WaitFor("Esc cancel"));
  pty.Signal(sig);
  ASSERT_EQ(pty.WaitState("T"), 'T');
  pty.Background();
  ASSERT_EQ(pty.WaitState("T"), 'T') << "stopped by its terminal";
}

TEST(Menu, AKeyTypedInTheBackgroundActsOnTheFreshDrawing) {
  Pty pty(menuThenActions, 80, 24, testsupport::PtyRun::Job);
  ASSERT_NO_FATAL_FAILURE(stopThenBackground(pty, SIGTSTP));
  EXPECT_TRUE(testsupport::SameMode(pty.Mode(), pty.InitialMode()));
  // Typed for the shell and pushed by the end-of-file key: nobody reads it until fg.
  pty.Type("j\x04");
  size_t from = pty.Output().size();
  pty.Foreground();
  ASSERT_TRUE(pty.WaitFor(abcDrawing(0) + "\x1b[6A" + abcDrawing(1), from))
      << testing::PrintToString(pty.Output().substr(from));
  pty.Send("\r");
  ASSERT_EQ(pty.Wait(), 0);
  EXPECT_EQ(pty.Report(), "1| dfl dfl");
}

// A shell's line editor turns echo and line mode off while it reads at its prompt; it gives its
// jobs its own mode back before it runs them.
struct termios lineEditorMode(struct termios t) {
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
  return t;
}

TEST(Menu, StartedInTheBackgroundItGivesBackTheModeItFoundInFront) {
  Pty pty(
      [] {
        std::printf("in the job\n");
        std::fflush(stdout);
        testsupport::WaitPoke();
        return report(prompt::Select("Go", {"A", "B", "C"}, 0));
      },
      80, 24, testsupport::PtyRun::Job);
  ASSERT_TRUE(pty.WaitFor("in the job"));
  pty.Background();
  const struct termios editor = lineEditorMode(pty.InitialMode());
  pty.SetMode(editor);
  pty.Poke();
  ASSERT_EQ(pty.WaitState("T"), 'T') << "stopped by its terminal";
  EXPECT_TRUE(testsupport::SameMode(pty.Mode(), editor)) << "in the background the terminal is left alone";
  size_t from = pty.Output().size();
  pty.SetMode(pty.InitialMode());
  pty.Foreground();
  ASSERT_TRUE(pty.WaitFor(abcDrawing(0), from)) << testing::PrintToString(pty.Output().substr(from));
  EXPECT_TRUE(rawMode(pty.Mode()));
  pty.Send("\r");
  ASSERT_EQ(pty.Wait(), 0);
  EXPECT_EQ(pty.Report(), "0|");
  EXPECT_TRUE(testsupport::SameMode(pty.Mode(), pty.InitialMode())) << "the line editor's mode was saved";
}

// Stopped where it cannot give the mode back (SIGSTOP), then ended from the background: the
// terminal's mode is the shell's by then, and the ending leaves it so.
TEST(Menu, EndedInTheBackgroundItLeavesTheShellsMode) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Pty pty(menuThenActions, 80, 24, testsupport::PtyRun::Job);
    ASSERT_NO_FATAL_FAILURE(stopThenBackground(pty, SIGSTOP));
    const struct termios editor = lineEditorMode(pty.InitialMode());
    pty.SetMode(editor);
    pty.Signal(sig);
    pty.Signal(SIGCONT);
    EXPECT_EQ(pty.Wait(), 128 + sig);
    EXPECT_TRUE(testsupport::SameMode(pty.Mode(), editor)) << "written over from the background";
  }
}

// Where the terminal cannot stop the job (the parent ignores or blocks SIGTTOU and SIGTTIN), the
// menu in the background reads nothing, leaves the terminal alone and waits; given the terminal
// back without a continue (a shell's fg of a running job), it draws its page again and goes on.
TEST(Menu, WithoutAStopInTheBackgroundItWaitsForTheTerminal) {
  for (bool block : {false, true}) {
    SCOPED_TRACE(block ? "blocked" : "ignored");
    Pty pty(
        [block] {
          if (block) {
            sigset_t tty;
            sigemptyset(&tty);
            sigaddset(&tty, SIGTTOU);
            sigaddset(&tty, SIGTTIN);
            ::pthread_sigmask(SIG_BLOCK, &tty, nullptr);
          } else {
            ::signal(SIGTTOU, SIG_IGN);
            ::signal(SIGTTIN, SIG_IGN);
          }
          return report(prompt::Select("Go", {"A", "B", "C"}, 0));
        },
        80, 24, testsupport::PtyRun::Job);
    ASSERT_TRUE(pty.WaitFor("Esc cancel"));
    pty.Signal(SIGTSTP);
    ASSERT_EQ(pty.WaitState("T"), 'T');
    pty.Background();
    ASSERT_EQ(pty.WaitState("S"), 'S') << "cannot stop: waits";
    EXPECT_TRUE(testsupport::SameMode(pty.Mode(), pty.InitialMode()));
    // A read from here would fail (the terminal refuses it) and end the menu.
    pty.Type("j\x04");
    size_t from = pty.Output().size();
    pty.GiveTerminal();
    ASSERT_TRUE(pty.WaitFor(abcDrawing(0) + "\x1b[6A" + abcDrawing(1), from))
        << testing::PrintToString(pty.Output().substr(from));
    EXPECT_TRUE(rawMode(pty.Mode()));
    pty.Send("\r");
    ASSERT_EQ(pty.Wait(), 0);
    EXPECT_EQ(pty.Report(), "1|");
    EXPECT_TRUE(testsupport::SameMode(pty.Mode(), pty.InitialMode()));
  }
}

// A menu whose group no shell waits on (its parent gone) cannot stop: from the background the
// terminal refuses it raw mode and reads. It waits, and draws once its group has the terminal.
TEST(Menu, AnOrphanedGroupInTheBackgroundWaitsForTheTerminal) {
  Pty pty([] {
    int result[2], ready[2];
    if (::pipe(result) != 0 || ::pipe(ready) != 0) return std::string("no pipe");
    pid_t middle = ::fork();
    if (middle == 0) {
      ::setpgid(0, 0);  // a group of its own, in the background
      const pid_t parent = ::getpid();
      if (::fork() == 0) {
        // The menu starts once its parent is gone: a group stopped at that moment is hung up.
        auto deadline = std::chrono::steady_clock::now() + testsupport::kPtyTimeout;
        while (::getppid() == parent && std::chrono::steady_clock::now() < deadline) ::poll(nullptr, 0, 1);
        pid_t self = ::getpid();
        if (::write(ready[1], &self, sizeof self) < 0) ::_exit(1);
        std::string r = report(prompt::Select("Go", {"A", "B", "C"}, 0));
        if (::write(result[1], r.data(), r.size()) < 0) ::_exit(1);
        ::_exit(0);
      }
      ::_exit(0);  // the menu's group is orphaned from here on
    }
    ::close(result[1]);
    ::close(ready[1]);
    ::waitpid(middle, nullptr, 0);
    testsupport::WaitPoke();
    // Once the menu has started and is asleep (or has ended), the terminal goes to its group,
    // with no continue: nothing was stopped.
    pid_t menu = 0;
    if (::read(ready[0], &menu, sizeof menu) != sizeof menu) return std::string("no menu");
    auto deadline = std::chrono::steady_clock::now() + testsupport::kPtyTimeout;
    while (std::string("SZ?").find(testsupport::ProcessState(menu)) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      ::poll(nullptr, 0, 1);
    }
    ::tcsetpgrp(0, middle);
    std::string r;
    char buf[64];
    for (ssize_t n; (n = ::read(result[0], buf, sizeof buf)) != 0;) {
      if (n > 0) r.append(buf, static_cast<size_t>(n));
      if (n < 0 && errno != EINTR) break;
    }
    return r;
  });
  pty.Type("j\x04");  // for the session leader in front, which does not read
  pty.Poke();
  ASSERT_TRUE(pty.WaitFor(abcDrawing(0) + "\x1b[6A" + abcDrawing(1))) << testing::PrintToString(pty.Output());
  EXPECT_TRUE(rawMode(pty.Mode()));
  pty.Send("\r");
  ASSERT_EQ(pty.Wait(), 0);
  EXPECT_EQ(pty.Report(), "1|");
  // Before the page, at most the terminal's own echo of the key.
  const std::string& out = pty.Output();
  EXPECT_EQ(out.substr(out.find("\x1b")),
            abcDrawing(0) + "\x1b[6A" + abcDrawing(1) + kClear6 + "\x1b[36mGo:\x1b[0m \x1b[90mB\x1b[0m\r\n");
  EXPECT_TRUE(testsupport::SameMode(pty.Mode(), pty.InitialMode()));
}

TEST(Menu, AStopSignalIgnoredByTheParentStaysIgnored) {
  Pty pty(
      [] {
        ::signal(SIGTSTP, SIG_IGN);  // as inherited from a parent that ignores it
        std::string r = report(prompt::Select("Go", {"A", "B", "C"}, 0));
        struct sigaction sa {};
        ::sigaction(SIGTSTP, nullptr, &sa);
        return r + (sa.sa_handler == SIG_IGN ? " ignored" : " changed");
      },
      80, 24, testsupport::PtyRun::Job);
  ASSERT_TRUE(pty.WaitFor("Esc cancel"));
  pty.Signal(SIGTSTP);
  pty.Send("\x1aj");  // read, so not stopped; Ctrl+Z is ignored as the signal is, the key after it not
  ASSERT_TRUE(pty.WaitFor("\x1b[6A" + abcDrawing(1)));
  EXPECT_NE(pty.WaitState("T", testsupport::Millis(0)), 'T');
  EXPECT_TRUE(rawMode(pty.Mode()));
  pty.Send("\r");
  ASSERT_EQ(pty.Wait(), 0);
  EXPECT_EQ(pty.Report(), "1| ignored");
}

TEST(Menu, KeysThatCameWithCtrlZAreNotApplied) {
  // One write: what the menu's read takes with Ctrl+Z, and the rest of a longer paste that is
  // still waiting on the terminal, go to nobody.
  for (const std::string& keys : std::vector<std::string>{"\x1aj\r", "\x1ajjjjjjjjjjjj\r", "\x1a" + std::string(200, 'j') + "\r"}) {
    SCOPED_TRACE(keys.size());
    Pty pty(menuThenActions, 80, 24, testsupport::PtyRun::Job);
    ASSERT_TRUE(pty.WaitFor("Esc cancel"));
    size_t from = pty.Output().size();
    pty.Send(keys);  // returns once nothing is left to read
    ASSERT_EQ(pty.WaitState("T"), 'T') << "not stopped: " << testing::PrintToString(pty.Output().substr(from));
    EXPECT_TRUE(testsupport::SameMode(pty.Mode(), pty.InitialMode()));
    pty.Foreground();
    ASSERT_TRUE(pty.WaitFor(abcDrawing(0), from)) << testing::PrintToString(pty.Output().substr(from));
    EXPECT_TRUE(rawMode(pty.Mode()));
    pty.Send("\r");
    ASSERT_EQ(pty.Wait(), 0);
    EXPECT_EQ(pty.Output().substr(from), abcDrawing(0) + kClear6 + "\x1b[36mGo:\x1b[0m \x1b[90mA\x1b[0m\r\n")
        << "neither moved nor chosen";
    EXPECT_EQ(pty.Report(), "0| dfl dfl");
  }
}

// A session leader's group has no shell to return to: the kernel drops a stop sent to it, and
// the menu goes on in raw mode, whether the stop came from outside or Ctrl+Z, which does
// nothing there, so the key read with it counts.
TEST(Menu, AStopWithoutJobControlLeavesTheMenuRaw) {
  for (bool fromKey : {true, false}) {
    SCOPED_TRACE(fromKey ? "Ctrl+Z" : "SIGTSTP");
    Pty pty(menuThenActions);
    ASSERT_TRUE(pty.WaitFor("Esc cancel"));
    size_t from = pty.Output().size();
    if (fromKey) {
      pty.Send("\x1aj");
    } else {
      pty.Signal(SIGTSTP);
      pty.Send("j");
    }
    ASSERT_TRUE(pty.WaitFor("\x1b[6A" + abcDrawing(1), from)) << testing::PrintToString(pty.Output().substr(from));
    EXPECT_TRUE(rawMode(pty.Mode()));
    pty.Send("\r");
    ASSERT_EQ(pty.Wait(), 0);
    EXPECT_EQ(pty.Report(), "1| dfl dfl");
    EXPECT_TRUE(testsupport::SameMode(pty.Mode(), pty.InitialMode()));
  }
}

TEST(Menu, TerminateRestoresTheModeBeforeItsHandler) {
  Pty pty([] {
    std::set_terminate([] { ::_exit(3); });  // a program's own ending, run after the restore
    std::thread([] {
      testsupport::WaitPoke();
      throw std::runtime_error("uncaught");
    }).detach();
    return report(prompt::Select("Go", {"A", "B"}, 0));
  });
  ASSERT_TRUE(pty.WaitFor("Esc cancel"));
  ASSERT_FALSE(testsupport::SameMode(pty.Mode(), pty.InitialMode()));
  pty.Poke();
  EXPECT_EQ(pty.Wait(), 3);
  EXPECT_TRUE(testsupport::SameMode(pty.Mode(), pty.InitialMode()));
}

TEST(Menu, OutputToAClosedPipeRestoresTheModeBeforeDying) {
  Pty pty([] {
    int fds[2];
    if (::pipe(fds) != 0) return std::string("no pipe");
    ::close(fds[0]);  // nobody will read the drawing
    ::dup2(fds[1], 1);
    ::close(fds[1]);
    return report(prompt::Select("Go", {"A", "B"}, 0));
  });
  EXPECT_EQ(pty.Wait(), 128 + SIGPIPE);
  EXPECT_TRUE(testsupport::SameMode(pty.Mode(), pty.InitialMode()));
}

TEST(Menu, DrawsIntoRedirectedOutputWhenInputIsATerminal) {
  testsupport::TempDir dir;
  const std::string file = dir.file("out");
  Pty pty([file] {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::close(fd);
    return report(prompt::Select("Go", {"A", "B", "C"}, 0));
  });
  auto deadline = std::chrono::steady_clock::now() + testsupport::kPtyTimeout;
  while (pty.Mode().c_lflag & ICANON) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "raw mode never came";
    pty.Drain(testsupport::Millis(10));
  }
  pty.Send("j");
  pty.Send("\r");
  ASSERT_EQ(pty.Wait(), 0);
  EXPECT_EQ(pty.Report(), "1|");
  EXPECT_EQ(pty.Output(), "");
  EXPECT_EQ(testsupport::ReadFile(file),
            abcDrawing(0) + "\x1b[6A" + abcDrawing(1) + kClear6 + "\x1b[36mGo:\x1b[0m \x1b[90mB\x1b[0m\r\n");
}

// A terminal an earlier program left non-blocking: the menu still waits for its keys, as does
// each key after a lone escape byte.
TEST(Menu, WaitsForKeysOnANonBlockingTerminal) {
  Pty pty([] {
    ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
    return report(prompt::selectMenu("Go", {"A", "B", "C"}, 0, 120'000));
  });
  ASSERT_TRUE(pty.WaitFor("Esc cancel"));
  pty.Send("j");
  pty.Send("\x1b");
  pty.Send("[B");
  pty.Send("\r");
  ASSERT_EQ(pty.Wait(), 0);
  EXPECT_EQ(pty.Report(), "2|");
  EXPECT_TRUE(testsupport::SameMode(pty.Mode(), pty.InitialMode()));
}

TEST(Menu, FailedReadErasesAndRestores) {
  Pty pty([] {
    // Still a terminal, but one that cannot be read.
    int fd = ::open(::ttyname(0), O_WRONLY);
    ::dup2(fd, 0);
    ::close(fd);
    return report(prompt::Select("Go", {"A", "B", "C"}, 0));
  });
  ASSERT_EQ(pty.Wait(), 0);
  EXPECT_EQ(pty.Report(), "-1|bad file descriptor");
  EXPECT_EQ(pty.Output(), abcDrawing(0) + kClear6);
  EXPECT_TRUE(testsupport::SameMode(pty.Mode(), pty.InitialMode()));
}

TEST(Menu, EmptyListFailsWithoutDrawing) {
  Pty pty([] {
    std::string r = report(prompt::Select("Go", {}, 0));
    return r;
  });
  ASSERT_EQ(pty.Wait(), 0);
  EXPECT_EQ(pty.Report(), "-1|no options to select");
  EXPECT_EQ(pty.Output(), "");
}

TEST(Confirm, OpensOnTheDefaultAndAnswersYesOnlyForYes) {
  struct Case {
    bool defaultYes;
    std::vector<std::string> keys;
    std::string want;
  };
  const std::vector<Case> cases = {
      {false, {"\r"}, "false"}, {false, {"\x1b[A", "\r"}, "true"}, {true, {"\r"}, "true"},
      {true, {"\x03"}, "false"}, {true, {"q"}, "false"},           {true, {"\x1b"}, "false"},
  };
  for (const auto& c : cases) {
    Pty pty([d = c.defaultYes] { return std::string(prompt::Confirm("Install Node.js?", d) ? "true" : "false"); });
    ASSERT_TRUE(pty.WaitFor(c.defaultYes ? "❯ Yes" : "❯ No"));
    for (const auto& k : c.keys) pty.Send(k);
    ASSERT_EQ(pty.Wait(), 0);
    EXPECT_EQ(pty.Report(), c.want) << c.defaultYes << " " << testing::PrintToString(c.keys);
  }
}

// ---- the numbered fallback ----

TEST(Numbered, AsksOnceAndFallsBackToTheDefault) {
  struct Case {
    std::string input;
    int want;
  };
  const std::vector<Case> cases = {
      {"3\n", 2},  {"1\n", 0},   {" 3 \n", 2}, {"3\r\n", 2}, {"3", 2},   {"+3\n", 2},
      {"0\n", 1},  {"4\n", 1},   {"\n", 1},    {"", 1},      {"x\n", 1}, {"3x\n", 1},
      {"-1\n", 1}, {"99999999999999999999\n", 1}, {"\n3\n", 1},
      {"0000000000000000000003\n", 2}, {"-0000000000000000000003\n", 1}, {"+\n", 1},
      {"3 3\n", 1}, {"\t3\xc2\xa0\n", 2}, {"\xe3\x80\x80" "3\n", 2},
  };
  for (const auto& c : cases) {
    auto r = RunPiped(menu("Pick a colour", {"red", "\x1b[32mgreen\x1b[0m", "blue"}, 1), c.input);
    EXPECT_EQ(r.report, std::to_string(c.want) + "|") << testing::PrintToString(c.input);
    EXPECT_EQ(r.out, "Pick a colour:\n  1) red\n  2) \x1b[32mgreen\x1b[0m\n  3) blue\nSelect [1-3] [2]: ");
  }
}

TEST(Numbered, StylesTheWholeTitleAndBringsTheDefaultIntoRange) {
  auto r = RunPiped(menu("  Line one\nLine two ", {"a", "b"}, 7), "");
  EXPECT_EQ(r.report, "0|");
  EXPECT_EQ(r.out, "Line one\nLine two:\n  1) a\n  2) b\nSelect [1-2] [1]: ");
  r = RunPiped(menu("", {"a"}, -1), "\n");
  EXPECT_EQ(r.out, "Select:\n  1) a\nSelect [1-1] [1]: ");
}

TEST(Numbered, ItsReaderTakesMoreThanItsLine) {
  auto r = RunPiped(
      [] {
        auto a = prompt::Select("First", {"a", "b", "c"}, 0);
        auto b = prompt::Select("Second", {"a", "b", "c"}, 0);
        return report(a) + " " + report(b);
      },
      "3\n2\n");
  EXPECT_EQ(r.report, "2| 0|");
  EXPECT_EQ(r.out, "First:\n  1) a\n  2) b\n  3) c\nSelect [1-3] [1]: Second:\n  1) a\n  2) b\n  3) c\nSelect [1-3] [1]: ");
}

TEST(Numbered, ConfirmOnAPipe) {
  struct Case {
    std::string input;
    bool defaultYes;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"\n", true, "true"},
                                         {"\n", false, "false"},
                                         {"", true, "true"},
                                         {"1\n", false, "true"},
                                         {"2\n", true, "false"},
                                         {"yes\n", false, "false"}}) {
    auto r = RunPiped([d = c.defaultYes] { return std::string(prompt::Confirm("Continue?", d) ? "true" : "false"); },
                      c.input);
    EXPECT_EQ(r.report, c.want) << testing::PrintToString(c.input) << " " << c.defaultYes;
  }
}

TEST(Numbered, EmptyListWritesNothing) {
  auto r = RunPiped(menu("Go", {}, 0), "1\n");
  EXPECT_EQ(r.report, "-1|no options to select");
  EXPECT_EQ(r.out, "");
}

}  // namespace
