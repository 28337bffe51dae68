// The terminal wizard: six screens, each with its question, from welcome to launch.
#include "installer/terminal.h"

#include <vector>

#include "installer/ensure.h"
#include "installer/launch.h"
#include "installer/npm_install.h"
#include "installer/pipeline.h"
#include "installer/ui.h"
#include "utils/console/console.h"
#include "utils/prompt/select.h"

namespace installer {
namespace {

// The one error every Quit, every failed menu and every unexpected choice returns, so a caller
// sees a single text for any cancellation.
const sys::Error kCancelled{"cancelled", nullptr};

// A menu whose first option is taken without asking under --yes.
prompt::Selection ask(const Options& o, const std::string& title, const std::vector<std::string>& options) {
  // Under --yes no menu is shown and the answer is index 0 with no error, so every decide goes on
  // and the three-way Docker menu picks Install.
  if (o.Yes) return prompt::Selection{0, std::nullopt};
  return prompt::Select(title, options, 0);
}

// A decision goes on only on its first option.
bool decide(const Options& o, const std::string& title, const std::vector<std::string>& options) {
  prompt::Selection s = ask(o, title, options);
  // A menu error counts as declining, so callers handle it the same way as Quit and return
  // kCancelled.
  return !s.err && s.index == 0;
}

// A pause goes on whatever the answer.
void pause(const Options& o) { ask(o, "Next", {"Continue"}); }

}  // namespace

// The screens run in order and any of them can end the run early; history holds only the steps
// reached, and the finish screen prints it as one table. The result is none on success, else the
// error that stopped the run.
std::optional<sys::Error> RunTerminalWizard(Options o) {
  std::vector<Step> history;

  // Welcome
  printInstallerBanner();
  printStepHeader(1, "Welcome");
  printLine("This installer will set up Node.js, Docker, and @lumo-erp/cli,");
  printLine("then optionally launch the Virel ERP CLI.");
  printLine("");
  if (!decide(o, "Continue?", {"Continue", "Quit"})) return kCancelled;

  // Environment
  printStepHeader(2, "Environment");
  // Status is read once; the Node and Docker screens branch on this snapshot, so an install made
  // later in the run is not probed again here.
  StatusSnapshot st = CollectStatus();
  console::PrintLabeled("Platform", st.Platform);
  console::PrintLabeled("Disk", st.DiskDetail);
  console::PrintLabeled("Node", st.NodeDetail);
  console::PrintLabeled(st.DockerName, st.DockerDetail);
  printLine("");
  // Low disk space only warns; the user may still continue.
  if (!st.DiskOK) console::WarnOrange("Low disk space — installs may fail");
  if (!decide(o, "Ready?", {"Continue", "Quit"})) return kCancelled;

  // Node.js
  printStepHeader(3, "Node.js");
  if (st.NodeOK) {
    printLine("Node.js looks OK: " + st.NodeDetail);
    history.push_back(Step{"Node.js", "ok", st.NodeDetail, ""});
    pause(o);
  } else {
    if (!decide(o, "Node.js", {"Install Node.js", "Quit"})) return kCancelled;
    Step s = EnsureNode(true);
    history.push_back(s);
    printStepsTable({s});
    // firstNonEmpty prefers Error unless it is blank, so a failure with no cause still reports its
    // Detail.
    if (s.Status == "fail") return sys::Error{"Node.js install failed: " + firstNonEmpty(s.Error, s.Detail), nullptr};
  }

  // Docker
  printStepHeader(4, st.DockerName);
  // --skip-docker is checked before DockerOK, so the step is recorded as skipped even when Docker
  // already works.
  if (o.SkipDocker) {
    history.push_back(Step{st.DockerName, "skipped", "--skip-docker", ""});
    printLine("Skipping Docker (--skip-docker)");
  } else if (st.DockerOK) {
    printLine(st.DockerName + " looks OK: " + st.DockerDetail);
    history.push_back(Step{st.DockerName, "ok", st.DockerDetail, ""});
    pause(o);
  } else {
    prompt::Selection s = ask(o, st.DockerName, {"Install", "Skip", "Quit"});
    // Only index 0 (Install) and 1 (Skip) go on; Quit, any other index or a menu error cancels.
    if (s.err || (s.index != 0 && s.index != 1)) return kCancelled;
    if (s.index == 1) {
      history.push_back(Step{st.DockerName, "skipped", "skipped by user", ""});
    } else {
      Step d = EnsureDocker(true);
      history.push_back(d);
      printStepsTable({d});
      if (d.Status == "fail") return sys::Error{"Docker install failed: " + firstNonEmpty(d.Error, d.Detail), nullptr};
    }
  }

  // CLI
  printStepHeader(5, "Install @lumo-erp/cli");
  std::string spec = o.cliPackageSpec();
  printLine("Package: " + spec);
  if (!decide(o, "Install CLI?", {"Install " + spec, "Quit"})) return kCancelled;
  Step cli = InstallCLIPackage(spec, true);
  history.push_back(cli);
  printStepsTable({cli});
  // As with Node.js and Docker, a "fail" status ends the wizard before the finish screen.
  if (cli.Status == "fail") return sys::Error{"CLI install failed: " + firstNonEmpty(cli.Error, cli.Detail), nullptr};

  // Finish
  printStepHeader(6, "Finish");
  printStepsTable(history);
  // --no-launch ends after the summary, before the launch question and the PATH check.
  if (o.NoLaunch) {
    printLine(console::Green("✓") + " Install complete. Run: lumo-erp");
    return std::nullopt;
  }
  bool launch = true;
  // Under --yes the CLI is launched without asking. Otherwise a menu error here is returned as it
  // is, not turned into kCancelled as on the earlier screens.
  if (!o.Yes) {
    prompt::Selection s = prompt::Select("Launch CLI now?", {"Launch lumo-erp", "Exit without launch"}, 0);
    if (s.err) return s.err;
    launch = s.index == 0;
  }
  if (!launch) {
    printLine(console::Green("✓") + " Install complete.");
    return std::nullopt;
  }
  // When the freshly installed CLI is not yet on this process's PATH, its error is shown in orange
  // and returned instead of launching.
  if (auto err = MustLookPath()) {
    printLine(console::Orange(err->text));
    return err;
  }
  // Whatever LaunchCLI returns becomes the wizard's result.
  return LaunchCLI(o.LaunchArgs);
}

}  // namespace installer
