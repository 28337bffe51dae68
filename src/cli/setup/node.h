// The Node.js step: the per-system package install and the public entry.
#pragma once

#include <optional>
#include <string>

#include "cli/setup/detect.h"
#include "cli/setup/node_index.h"
#include "cli/setup/node_sums.h"
#include "utils/console/spinner.h"
#include "utils/sys/error.h"
#include "utils/sys/file.h"

namespace setup {

// Wraps s in single quotes for a POSIX shell.
std::string shellQuote(const std::string& s);

// Installs the package; a sudo it runs stops spin first when it would ask for a password. On Linux
// the archive is read from pkg, the checked download still open, and extracted into a folder
// beside the package.
std::optional<sys::Error> installNodePackage(const Platform& p, const std::string& pkgPath, const sys::File& pkg,
                                             console::Spinner* spin = nullptr);
stepResult ensureNode(bool yes, const Platform& p);
StepResult InstallNodeIfNeeded(bool yes);

}  // namespace setup
