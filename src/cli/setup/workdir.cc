// The private work folder of a setup step, and sudo runs beside a spinner.
#include "cli/setup/workdir.h"

#include "utils/sys/fs.h"
#include "utils/sys/held_folders.h"
#include "utils/sys/process.h"
#include "utils/sys/term.h"

namespace setup {

workDir::workDir() {
  // Another user who can write to TMPDIR or to a folder above it could swap the private folder,
  // and what is installed as root, between the checks and their use.
  sys::TempDirResult real = sys::RealPath(sys::TempDir());
  if (real.err) {
    err_ = real.err;
    return;
  }
  if (auto unsafe = sys::CheckFolderChain(real.path, sys::EffectiveUid())) {
    err_ = sys::Error{"TMPDIR " + unsafe->text, nullptr};
    return;
  }
  sys::TempDirResult r = sys::MakeTempDir(real.path, "lumo-erp-installer-");
  path_ = r.path;
  err_ = r.err;
  if (!path_.empty()) slot_ = sys::HoldFolder(path_);
}

workDir::~workDir() {
  if (path_.empty()) return;
  // Removed before it is let go, so an early end meanwhile finds it still held.
  sys::RemoveAll(path_);
  sys::ReleaseFolder(slot_);
}

workDir::lending workDir::lend() const {
  sys::LendFolder(slot_);
  return lending{slot_};
}

workDir::lending::~lending() { sys::ReturnFolder(slot); }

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
