// Alpine Linux: Node.js and Docker Engine from apk, commands run as root directly or via sudo.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/setup/detect.h"
#include "utils/console/spinner.h"
#include "utils/sys/error.h"
#include "utils/sys/process.h"

namespace setup {

// Where the effective user id is read from, at each command; tests pass their own.
using uidSource = uid_t (*)();

std::optional<sys::Error> runRootCmd(const std::vector<std::string>& args, uidSource euid = sys::EffectiveUid);
// A sudo it runs stops spin first when it would ask for a password.
std::optional<sys::Error> runApkAdd(const std::vector<std::string>& pkgs, uidSource euid = sys::EffectiveUid,
                                    console::Spinner* spin = nullptr);
// Letters, digits, ".", "_" and "-", not starting with "-": the names addgroup can take as such.
bool isPortableUserName(const std::string& name);
std::optional<sys::Error> startAlpineDockerDaemon(uidSource euid = sys::EffectiveUid);
stepResult ensureNodeAlpine(bool yes, uidSource euid = sys::EffectiveUid);
stepResult ensureDockerEngineAlpine(bool yes, uidSource euid = sys::EffectiveUid);

}  // namespace setup
