// Global npm install of the CLI package, with one retry through sudo.
#include "installer/npm_install.h"

#include "installer/ui.h"
#include "utils/sys/process.h"

namespace installer {

Step InstallCLIPackage(const std::string& spec, bool /*yes*/) {
  const std::string name = "@lumo-erp/cli";
  sys::LookResult npm = sys::LookPath("npm");
  if (!npm.ok()) return Step{name, "fail", "npm not found on PATH", npm.err->text};

  printLine("Installing " + spec + "…");
  sys::Command first{npm.path, {"install", "-g", spec}, sys::Input::Inherit, sys::Output::Inherit};
  if (sys::Run(first).ok()) return Step{name, "installed", spec, ""};

  // Whatever made the first run fail (often a root-owned global prefix), retry once as root.
  printLine("Retrying with sudo…");
  sys::Command second{"sudo", {npm.path, "install", "-g", spec}, sys::Input::Inherit, sys::Output::Inherit};
  sys::RunResult r = sys::Run(second);
  if (r.ok()) return Step{name, "installed", spec, ""};
  return Step{name, "fail", "npm install -g failed", r.err->text};
}

}  // namespace installer
