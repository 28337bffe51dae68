// A private folder per setup step, and sudo runs that keep their password prompt visible.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utils/console/spinner.h"
#include "utils/sys/error.h"
#include "utils/sys/process.h"

namespace setup {

// A folder only this user can enter (mode 0700, made by mkdtemp in the temporary directory),
// removed with everything in it when the object goes: downloads, extractions and mount folders
// live there, so no other local user can plant, swap or read them. A temporary directory that
// another user could change (see sys::CheckFolderChain) is refused: err() reads
// "TMPDIR <folder> is writable by other users" or "... is owned by another user".
// The folder is held (sys::HoldFolder): when the run ends early, it is removed too, unless it is
// lent to the install's programs at that moment.
class workDir {
 public:
  workDir();
  ~workDir();
  workDir(const workDir&) = delete;
  workDir& operator=(const workDir&) = delete;

  const std::string& path() const { return path_; }
  const std::optional<sys::Error>& err() const { return err_; }
  std::string file(const std::string& name) const;

  // While the object lives, programs the step starts (tar, sudo cp, a package manager) work in
  // the folder: a run that ends meanwhile leaves it to them.
  struct lending {
    int slot;
    ~lending();
  };
  [[nodiscard]] lending lend() const;

 private:
  std::string path_;
  int slot_ = -1;
  std::optional<sys::Error> err_;
};

// Runs "sudo" with args. While spin animates on a terminal and sudo would ask for a password
// ("sudo -n true" fails), the spinner is stopped first: its redraws would wipe the prompt.
sys::RunResult runSudo(const std::vector<std::string>& args, sys::Input in, console::Spinner* spin);

// The part of runSudo that stops the spinner; for callers that build the sudo command themselves.
void clearSpinnerForSudo(console::Spinner* spin);

}  // namespace setup
