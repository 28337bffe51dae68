// Alpine Linux installs through apk and the OpenRC service tools.
#include "cli/setup/alpine.h"

#include <cstdlib>

#include "cli/setup/docker_desktop.h"
#include "cli/setup/node.h"
#include "cli/setup/workdir.h"
#include "utils/console/console.h"
#include "utils/console/spinner.h"
#include "utils/prompt/select.h"
#include "utils/sys/text.h"

namespace setup {
namespace {

// Runs args as root: itself under uid 0, otherwise through sudo; the terminal is the child's.
std::optional<sys::Error> asRoot(const std::vector<std::string>& args, uidSource euid, console::Spinner* spin) {
  // As root, args[0] runs directly with the rest as its arguments; otherwise the whole list
  // follows sudo. args[0] is read unchecked, which is why runRootCmd and runApkAdd reject empty
  // lists first.
  sys::Command cmd;
  if (euid() == 0) {
    cmd.program = args[0];
    cmd.args.assign(args.begin() + 1, args.end());
  } else {
    // spin may be null, as runRootCmd passes it.
    clearSpinnerForSudo(spin);
    cmd.program = "sudo";
    cmd.args = args;
  }
  // Both streams are the terminal's, so sudo can ask for a password and the tool's own output
  // stays visible.
  cmd.in = sys::Input::Inherit;
  cmd.out = sys::Output::Inherit;
  return sys::Run(cmd).err;
}

std::optional<sys::Error> spinApk(const std::string& message, const std::vector<std::string>& pkgs, uidSource euid) {
  // The spinner is stopped on success and on failure alike before the error is handed back.
  auto spin = console::StartSpin(message);
  auto err = runApkAdd(pkgs, euid, spin.get());
  spin->Stop();
  return err;
}

}  // namespace

bool isPortableUserName(const std::string& name) {
  // Empty names and names starting with "-" are refused before the character loop; "j.doe_2"
  // passes, "-rf" fails, and so does any name with a non-ASCII byte.
  if (name.empty() || name[0] == '-') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<sys::Error> runRootCmd(const std::vector<std::string>& args, uidSource euid) {
  if (args.empty()) return sys::Error{"empty command", nullptr};
  return asRoot(args, euid, nullptr);
}

std::optional<sys::Error> runApkAdd(const std::vector<std::string>& pkgs, uidSource euid, console::Spinner* spin) {
  if (pkgs.empty()) return sys::Error{"no packages", nullptr};
  // A missing apk fails before any sudo prompt.
  if (!sys::LookPath("apk").ok()) return sys::Error{"apk not found on PATH", nullptr};
  // The packages follow the fixed flags, for example "apk add --no-cache nodejs npm".
  std::vector<std::string> args = {"apk", "add", "--no-cache"};
  args.insert(args.end(), pkgs.begin(), pkgs.end());
  return asRoot(args, euid, spin);
}

std::optional<sys::Error> startAlpineDockerDaemon(uidSource euid) {
  // rc-service is tried first and service only when it fails; both errors are dropped for one
  // combined message.
  if (!runRootCmd({"rc-service", "docker", "start"}, euid)) return std::nullopt;
  if (!runRootCmd({"service", "docker", "start"}, euid)) return std::nullopt;
  return sys::Error{"could not start docker via rc-service/service", nullptr};
}

stepResult ensureNodeAlpine(bool yes, uidSource euid) {
  console::PrintGray("Alpine detected \u2014 installing Node.js via apk (musl; not " + nodeDistHost() + " tarball)");
  // With yes set there is no prompt. Declining is a "fail" here, since Node.js is required, while
  // declining Docker below gives "skipped".
  if (!yes && !prompt::Confirm("Install Node.js + npm with apk?", true)) {
    return stepResult{"Node.js", "fail", "not installed (declined)",
                      sys::Error{"Node.js is required; install manually (apk add nodejs npm) or re-run: erp setup",
                                 nullptr}};
  }
  if (auto err = spinApk("apk add nodejs npm\u2026", {"nodejs", "npm"}, euid)) {
    return stepResult{"Node.js", "fail", "apk install failed", err};
  }
  return stepResult{"Node.js", "installed", "apk: nodejs npm", std::nullopt};
}

stepResult ensureDockerEngineAlpine(bool yes, uidSource euid) {
  const std::string name = "Docker Engine";
  console::PrintGray("Alpine detected \u2014 Docker Desktop is unavailable; installing Docker Engine via apk");
  if (!yes && !prompt::Confirm("Install Docker Engine with apk (docker + docker-cli-compose)?", true)) {
    return stepResult{name, "skipped", "declined by user", std::nullopt};
  }
  // docker-cli-compose is tried first; only when that apk add fails is docker-compose tried, and
  // only the second failure's error is reported.
  if (spinApk("apk add docker docker-cli-compose\u2026", {"docker", "docker-cli-compose"}, euid)) {
    if (auto err = spinApk("apk add docker docker-compose\u2026", {"docker", "docker-compose"}, euid)) {
      return stepResult{name, "fail", "apk install failed", err};
    }
  }
  // The result is ignored: failing to enable the service at boot does not fail the step.
  runRootCmd({"rc-update", "add", "docker", "default"}, euid);
  // A daemon that will not start still gives "installed", with hints for starting it by hand.
  if (auto err = startAlpineDockerDaemon(euid)) {
    console::PrintGray("Docker installed but daemon did not start: " + err->text);
    console::PrintGray("  Start manually: rc-service docker start   (or: service docker start)");
    return stepResult{name, "installed", "installed \u2014 start docker service, then erp doctor / erp run dev",
                      std::nullopt};
  }
  // USER comes from the environment and is trimmed; when it is unset, blank or root, no group is
  // changed.
  const char* user = std::getenv("USER");
  std::string who = sys::TrimSpace(user ? user : "");
  if (!who.empty() && who != "root") {
    // addgroup would read a name starting with "-" as one of its options.
    if (isPortableUserName(who)) {
      // The addgroup result is ignored; the step's detail warns that a re-login may be needed.
      runRootCmd({"addgroup", who, "docker"}, euid);
    } else {
      console::PrintGray("Not adding USER " + quoteText(who) +
                         " to the docker group: not a user name (letters, digits, \".\", \"_\", \"-\", not first \"-\")");
    }
  }
  return stepResult{name, "installed", "engine installed; may need re-login for docker group", std::nullopt};
}

}  // namespace setup
