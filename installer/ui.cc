// The terminal front-ends' common look: banner, step header with its bar, steps table.
#include "installer/ui.h"

#include <unistd.h>

#include "utils/console/console.h"
#include "utils/sys/term.h"

namespace installer {

// The newline is appended first, so the text and its line end go to sys::WriteAll together.
void printLine(const std::string& line) { sys::WriteAll(STDOUT_FILENO, line + "\n"); }

void printInstallerBanner() {
  printLine("");
  printLine(console::Cyan("  Virel ERP Installer"));
  printLine(console::Gray("  Node.js · Docker · @lumo-erp/cli"));
  printLine("");
}

// step is clamped to 0..total and a non-positive total becomes 1, then step*20/total of the 20
// cells are filled, rounding down: step 3 of 6 gives 10 "=" and 10 "·", step 5 of 6 gives 100/6 =
// 16.
std::string progressBar(int step, int total) {
  int t = total <= 0 ? 1 : total;
  int s = step < 0 ? 0 : step;
  if (s > t) s = t;
  int filled = s * 20 / t;
  std::string bar = "[";
  for (int i = 0; i < 20; ++i) bar += i < filled ? "=" : "·";
  return bar + "]";
}

// The bar and the "of" count always use totalWizardSteps (6), whatever the caller is doing.
void printStepHeader(int step, const std::string& title) {
  printLine(progressBar(step, totalWizardSteps) + "  Step " + std::to_string(step) + " of " +
            std::to_string(totalWizardSteps) + " — " + title);
  printLine("");
}

namespace {

// A status outside the five known words is shown as given, uncoloured.
std::string statusCell(const std::string& status) {
  if (status == "ok") return console::Green(status);
  if (status == "installed") return console::Cyan(status);
  if (status == "skipped") return console::Gray(status);
  if (status == "fail") return console::Red(status);
  if (status == "warn") return console::Orange(status);
  return status;
}

}  // namespace

void printStepsTable(const std::vector<Step>& steps) {
  // An empty list prints nothing at all, neither the header row nor the blank line.
  if (steps.empty()) return;
  std::vector<std::vector<std::string>> rows;
  rows.reserve(steps.size());
  for (const Step& s : steps) rows.push_back({s.Name, statusCell(s.Status), s.Detail});
  console::PrintTable({"Component", "Status", "Detail"}, rows);
  printLine("");
}

}  // namespace installer
