// The private work folder of a setup step, and sudo runs beside a spinner.
#include "cli/setup/workdir.h"

#include "utils/sys/fs.h"
#include "utils/sys/term.h"

namespace setup {

workDir::workDir() {
  sys::TempDirResult r = sys::MakeTempDir(sys::TempDir(), "lumo-erp-installer-");
  path_ = r.path;
  err_ = r.err;
}

workDir::~workDir() {
  if (!path_.empty()) sys::RemoveAll(path_);
}

std::string workDir::file(const std::string& name) const { return sys::JoinPath(path_, name); }

void clearSpinnerForSudo(console::Spinner* spin) {
  if (spin == nullptr || !sys::IsTerminal(1)) return;
  if (!sys::Run({"sudo", {"-n", "true"}, sys::Input::Null, sys::Output::Null}).ok()) spin->Stop();
}

sys::RunResult runSudo(const std::vector<std::string>& args, sys::Input in, console::Spinner* spin) {
  clearSpinnerForSudo(spin);
  return sys::Run({"sudo", args, in, sys::Output::Inherit});
}

}  // namespace setup
