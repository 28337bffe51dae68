// The terminal front-ends' banner, step header, bar and steps table.
#include "installer/ui.h"

#include <gtest/gtest.h>

#include "installer/ensure.h"
#include "tests/support/ptyrun.h"

namespace installer {
namespace {

// Builds the expected 20-cell bar with "=" for filled and "·" for empty cells.
std::string bar(int filled) {
  std::string s = "[";
  for (int i = 0; i < 20; ++i) s += i < filled ? "=" : "·";
  return s + "]";
}

// The cells filled are 20 × step / total rounded down and clamped to 0..20, e.g. 1 of 6 gives 3
// and 5 of 6 gives 16; a total of zero or less fills the bar whenever step is positive.
TEST(ProgressBar, FillsTwentyCellsByTheStepsDone) {
  struct {
    int step, total, filled;
  } cases[] = {
      {0, 6, 0}, {6, 6, 20}, {9, 6, 20}, {-1, 6, 0}, {1, 0, 20}, {1, -3, 20}, {0, 0, 0},
      {1, 3, 6}, {2, 3, 13}, {1, 6, 3}, {2, 6, 6}, {3, 6, 10}, {4, 6, 13}, {5, 6, 16},
  };
  for (const auto& c : cases) EXPECT_EQ(progressBar(c.step, c.total), bar(c.filled)) << c.step << "/" << c.total;
}

// Runs the printing code in a piped child and keeps only its stdout.
std::string printed(const testsupport::ChildFn& fn) { return testsupport::RunPiped(fn).out; }

TEST(Presentation, BannerAndStepHeaderAreExact) {
  EXPECT_EQ(printed([] {
              printInstallerBanner();
              return "";
            }),
            "\n\x1b[36m  Virel ERP Installer\x1b[0m\n\x1b[90m  Node.js · Docker · @lumo-erp/cli\x1b[0m\n\n");
  EXPECT_EQ(printed([] {
              printStepHeader(3, "Node.js");
              return "";
            }),
            bar(10) + "  Step 3 of 6 — Node.js\n\n");
  // The number is never clamped, only the bar.
  EXPECT_EQ(printed([] {
              // Step 9 of 6 still fills exactly 20 cells.
              printStepHeader(9, "X");
              return "";
            }),
            bar(20) + "  Step 9 of 6 — X\n\n");
}

TEST(Presentation, StepsTableColoursKnownStatusWordsOnly) {
  EXPECT_EQ(printed([] {
              // An empty list prints nothing, not even an empty frame.
              printStepsTable({});
              return "";
            }),
            "");
  std::string out = printed([] {
    printStepsTable({{"Node.js", "ok", "v20.1.0", ""},
                     {"Docker Desktop", "fail", "", "boom"},
                     {"@lumo-erp/cli", "installed", "@lumo-erp/cli@latest", ""},
                     {"A", "skipped", "", ""},
                     {"B", "warn", "", ""},
                     {"C", "OK", "", ""},
                     {"D", "Failed", "", ""}});
    return "";
  });
  // Each column is as wide as its longest cell, colour codes not counted: the name column pads
  // "Node.js" to the 14 characters of "Docker Desktop".
  EXPECT_NE(out.find("│ Node.js        │ \x1b[32mok\x1b[0m        │ v20.1.0              │\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[31mfail\x1b[0m"), std::string::npos);
  EXPECT_NE(out.find("\x1b[36minstalled\x1b[0m"), std::string::npos);
  EXPECT_NE(out.find("\x1b[90mskipped\x1b[0m"), std::string::npos);
  EXPECT_NE(out.find("\x1b[38;2;255;140;0mwarn\x1b[0m"), std::string::npos);
  // Only the lowercase words are coloured; "OK" and "Failed" pass through plain.
  EXPECT_NE(out.find("│ OK        │"), std::string::npos);
  EXPECT_NE(out.find("│ Failed    │"), std::string::npos);
  EXPECT_EQ(out.find("boom"), std::string::npos);  // the error is never in the table
  EXPECT_EQ(out.substr(out.size() - 5), "┘\n\n");  // the table, then an empty line
  EXPECT_LT(out.find("Node.js"), out.find("Docker Desktop"));
}

TEST(FromSetup, CopiesTheTextsAndRendersTheError) {
  Step ok = fromSetup(setup::StepResult{"Node.js", "ok", "v20.1.0", std::nullopt});
  EXPECT_EQ(ok.Name, "Node.js");
  EXPECT_EQ(ok.Status, "ok");
  EXPECT_EQ(ok.Detail, "v20.1.0");
  EXPECT_EQ(ok.Error, "");
  // The error's message is copied untouched, surrounding spaces included, and a missing error
  // becomes an empty string.
  Step fail = fromSetup(setup::StepResult{"Docker Engine", "fail", "apk add failed", sys::Error{" exit status 1 ", nullptr}});
  EXPECT_EQ(fail.Name, "Docker Engine");
  EXPECT_EQ(fail.Detail, "apk add failed");
  EXPECT_EQ(fail.Error, " exit status 1 ");
  Step noErr = fromSetup(setup::StepResult{"Node.js", "fail", "download failed", std::nullopt});
  EXPECT_EQ(noErr.Error, "");
}

}  // namespace
}  // namespace installer
