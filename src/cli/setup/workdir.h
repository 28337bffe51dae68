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
class workDir {
 public:
  workDir();
  ~workDir();
  workDir(const workDir&) = delete;
  workDir& operator=(const workDir&) = delete;

  const std::string& path() const { return path_; }
  const std::optional<sys::Error>& err() const { return err_; }
  std::string file(const std::string& name) const;

 private:
  std::string path_;
  std::optional<sys::Error> err_;
};

// Runs "sudo" with args. While spin animates on a terminal and sudo would ask for a password
// ("sudo -n true" fails), the spinner is stopped first: its redraws would wipe the prompt.
sys::RunResult runSudo(const std::vector<std::string>& args, sys::Input in, console::Spinner* spin);

// The part of runSudo that stops the spinner; for callers that build the sudo command themselves.
void clearSpinnerForSudo(console::Spinner* spin);

}  // namespace setup
