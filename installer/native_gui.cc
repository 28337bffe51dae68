// The gui front-end: loads the window module found beside the executable and runs it.
#include "installer/native_gui.h"

#include <string>

#include "installer/ensure.h"
#include "installer/launch.h"
#include "installer/native_gui_api.h"
#include "installer/npm_install.h"
#include "installer/pipeline.h"
#include "utils/sys/dynload.h"
#include "utils/sys/fs.h"

namespace installer {

namespace {

sys::Error loadError(const std::string& reason) {
  return sys::Error{"cannot load the window front-end: " + reason + " (use --terminal or --web instead)",
                    nullptr};
}

// How long the trial load of the module may take: seconds on a cold disk, far less when warm.
constexpr int kTrialLoadTimeoutMs = 20000;

}  // namespace

GuiPipeline RealGuiPipeline() {
  GuiPipeline p;
  p.CollectStatus = CollectStatus;
  p.EnsureNode = EnsureNode;
  p.EnsureDocker = EnsureDocker;
  p.InstallCLIPackage = InstallCLIPackage;
  p.MustLookPath = MustLookPath;
  p.LaunchCLI = LaunchCLI;
  p.FirstNonEmpty = firstNonEmpty;
  p.PackageSpec = [](const Options& o) { return o.cliPackageSpec(); };
  p.Die = [](const sys::Error& e) { die(e); };
  return p;
}

std::optional<sys::Error> runGuiModule(const std::string& modulePath, const Options& opts) {
  sys::ModuleResult mod = sys::LoadModule(modulePath, kGuiEntrySymbol, kTrialLoadTimeoutMs);
  if (mod.err) return loadError(mod.err->text);
  auto entry = reinterpret_cast<GuiEntry>(mod.entry);
  GuiPipeline pipeline = RealGuiPipeline();
  std::optional<sys::Error> err;
  if (!entry(kGuiModuleVersion, &pipeline, &opts, &err)) {
    return loadError(modulePath + ": built for another version of the installer");
  }
  return err;
}

// main calls this before anything has started a thread (the trial load of the module forks); the
// window's worker and the launch start later, inside the module.
std::optional<sys::Error> RunGUI(Options opts) {
  sys::PathResult exe = sys::ExecutablePath();
  if (exe.err) return loadError(exe.err->text);
  return runGuiModule(sys::JoinPath(sys::DirName(exe.path), kGuiModuleFile), opts);
}

}  // namespace installer
