// Tests of the status-line spinner on a pseudo-terminal and on a pipe.
#include "utils/console/spinner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ptyrun.h"

namespace {

using testsupport::Pty;

const std::string kErase = "\r\x1b[2K";

// The pieces between erase codes: "" first, then one per frame, then "" after the final erase.
std::vector<std::string> splitFrames(const std::string& out) {
  std::vector<std::string> parts;
  size_t pos = 0;
  for (;;) {
    size_t hit = out.find(kErase, pos);
    parts.push_back(out.substr(pos, hit == std::string::npos ? std::string::npos : hit - pos));
    if (hit == std::string::npos) return parts;
    pos = hit + kErase.size();
  }
}

std::string frame(size_t i, const std::string& msg) { return std::string(console::spinnerFrames[i % 10]) + " " + msg; }

// Runs a spinner that is stopped at once on a terminal of the given width; gives its output.
std::string stopAtOnce(const std::string& message, int cols) {
  Pty pty(
      [message] {
        auto s = console::StartSpin(message);
        s->Stop();
        return std::string();
      },
      cols);
  EXPECT_EQ(pty.Wait(), 0);
  return pty.Output();
}

// Frames are painted only on ticks, so on a very loaded machine a late Stop may let one more
// through; everything painted must still be the frames in order.
void expectFramesThenErase(const std::string& out, const std::string& msg) {
  auto parts = splitFrames(out);
  ASSERT_GE(parts.size(), 3u) << out;
  EXPECT_EQ(parts.front(), "");
  EXPECT_EQ(parts.back(), "") << "the erase comes last";
  for (size_t i = 1; i + 1 < parts.size(); ++i) EXPECT_EQ(parts[i], frame(i - 1, msg)) << i;
}

TEST(Spinner, StoppedAtOncePaintsFrameZeroThenErases) {
  std::string out = stopAtOnce("  Installing Node.js…  ", 80);
  expectFramesThenErase(out, "Installing Node.js…");
  EXPECT_EQ(out.substr(0, out.find(kErase, 1)), kErase + "⠋ Installing Node.js…");
}

TEST(Spinner, CutsTheMessageToTheTerminalWidth) {
  const std::string m78(78, 'x');
  struct Case {
    int cols;
    std::string message;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {80, m78, m78},
      {80, m78 + "y", std::string(77, 'x') + "…"},
      {0, m78 + "y", std::string(77, 'x') + "…"},  // width unreadable: 80
      {6, "abcdefghij", "abcdefg…"},                 // never fewer than 8 code points
      {10, "abcdefgh", "abcdefgh"},
      {10, "\x1b[31mred\x1b[0m", "\x1b[31mre…"},     // colour codes count like text
      {12, "ééééééééééé", "ééééééééé…"},            // code points, not bytes
      {80, "   ", ""},
  };
  for (const auto& c : cases) {
    auto parts = splitFrames(stopAtOnce(c.message, c.cols));
    ASSERT_GE(parts.size(), 3u);
    EXPECT_EQ(parts[1], "⠋ " + c.shown) << c.cols << " " << c.message;
  }
}

TEST(Spinner, AdvancesOneFrameEveryTickAndWrapsAround) {
  auto before = std::chrono::steady_clock::now();
  Pty pty([] {
    auto s = console::StartSpin("Installing Docker Desktop…");
    testsupport::WaitPoke();
    s->Stop();
    s->Stop();  // the second call writes nothing
    return std::string();
  });
  // Twelve frames: the full turn and two more.
  size_t pos = 0;
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(pty.WaitFor(kErase, pos)) << "frame " << i;
    pos = pty.Output().find(kErase, pos) + 1;
  }
  auto elapsed = std::chrono::steady_clock::now() - before;
  EXPECT_GE(elapsed, std::chrono::milliseconds(11 * 80)) << "frames came faster than the tick";
  pty.Poke();
  ASSERT_EQ(pty.Wait(), 0);
  expectFramesThenErase(pty.Output(), "Installing Docker Desktop…");
  EXPECT_GE(splitFrames(pty.Output()).size(), 14u);
}

TEST(Spinner, RacingStopsEraseOnce) {
  Pty pty([] {
    auto s = console::StartSpin("work…");
    std::thread other([s] { s->Stop(); });
    s->Stop();
    other.join();
    return std::string();
  });
  ASSERT_EQ(pty.Wait(), 0);
  expectFramesThenErase(pty.Output(), "work…");
}

TEST(Spinner, DroppedHandleStopsTheAnimation) {
  Pty pty([] {
    { auto s = console::StartSpin("work…"); }
    return std::string("after");
  });
  ASSERT_EQ(pty.Wait(), 0);
  EXPECT_EQ(pty.Report(), "after");
  expectFramesThenErase(pty.Output(), "work…");
}

TEST(Spinner, WritesNothingWhenOutputIsNotATerminal) {
  auto writes = testsupport::RunCapturingWrites([] {
    auto s = console::StartSpin("Installing Node.js…");
    s->Stop();
    s->Stop();
    return std::string();
  });
  EXPECT_TRUE(writes.empty());
  auto r = testsupport::RunPiped([] {
    auto s = console::StartSpin("x");
    s->Stop();
    return std::string("done");
  });
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.report, "done");
}

}  // namespace
