// The direct run: no questions, a numbered line before each step, the table, then the launch.
#include "installer/direct.h"

#include <vector>

#include "installer/ensure.h"
#include "installer/launch.h"
#include "installer/npm_install.h"
#include "installer/pipeline.h"
#include "installer/ui.h"
#include "utils/console/console.h"
#include "utils/sys/text.h"

namespace installer {

// Runs the Node.js, Docker and CLI package steps in that order, stopping at the first whose Status
// is "fail". Each step is pushed to history before its check, so the table printed on failure ends
// with the failed step. With every step passing, it returns none under NoLaunch and otherwise the
// launch's result.
std::optional<sys::Error> RunDirect(Options o) {
  // Counts only the numbered lines that will be printed: with SkipDocker and NoLaunch both set,
  // total is 4 - 1 - 1 = 2, giving "[1/2] Checking Node.js…" and "[2/2] Installing …".
  const int total = 4 - (o.SkipDocker ? 1 : 0) - (o.NoLaunch ? 1 : 0);
  int stepN = 0;
  auto numbered = [&](const std::string& label) {
    ++stepN;
    printLine(sys::Sprintf("[%d/%d] ", stepN, total) + label);
  };
  std::vector<Step> history;
  auto failWith = [&](const std::string& text) {
    printStepsTable(history);
    return sys::Error{text, nullptr};
  };

  printInstallerBanner();
  printLine(console::Gray("Mode: direct (non-interactive)"));
  printLine("");
  StatusSnapshot st = CollectStatus();
  console::PrintLabeled("Platform", st.Platform);
  printLine("");

  numbered("Checking Node.js…");
  Step node = EnsureNode(true);
  history.push_back(node);
  if (node.Status == "fail") return failWith("Node.js: " + firstNonEmpty(node.Error, node.Detail));

  if (o.SkipDocker) {
    // A skipped Docker still gets a table row but no numbered line, so stepN stays in line with
    // total.
    history.push_back(Step{st.DockerName, "skipped", "--skip-docker", ""});
  } else {
    numbered("Checking Docker…");
    Step docker = EnsureDocker(true);
    history.push_back(docker);
    if (docker.Status == "fail") return failWith(docker.Name + ": " + firstNonEmpty(docker.Error, docker.Detail));
  }

  std::string spec = o.cliPackageSpec();
  numbered("Installing " + spec + "…");
  Step cli = InstallCLIPackage(spec, true);
  history.push_back(cli);
  if (cli.Status == "fail") return failWith("CLI: " + firstNonEmpty(cli.Error, cli.Detail));

  // The table is printed here, before the launch, because LaunchCLI may hand the process over and
  // never return.
  printStepsTable(history);
  printLine(console::Green("✓") + " Install complete.");
  if (o.NoLaunch) return std::nullopt;

  numbered("Launching lumo-erp…");
  // An error here ends the run before LaunchCLI is tried.
  if (auto err = MustLookPath()) return err;
  return LaunchCLI(o.LaunchArgs);
}

}  // namespace installer
