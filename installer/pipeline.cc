// Pipeline records, status collection and the fatal exit.
#include "installer/pipeline.h"

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>

#include "cli/setup/detect.h"
#include "utils/envcheck/disk.h"
#include "utils/envcheck/envcheck.h"
#include "utils/sys/exit.h"
#include "utils/sys/process.h"
#include "utils/sys/term.h"
#include "utils/sys/text.h"

namespace installer {

namespace {

// Keys are added in field order; an ordered_json keeps that order when written.
template <class Json>
void snapshotJson(Json& j, const StatusSnapshot& s) {
  // Resetting j to an empty object replaces anything it held before the keys are written.
  j = Json::object();
  j["platform"] = s.Platform;
  j["nodeOk"] = s.NodeOK;
  j["nodeDetail"] = s.NodeDetail;
  j["dockerOk"] = s.DockerOK;
  j["dockerDetail"] = s.DockerDetail;
  j["dockerName"] = s.DockerName;
  j["diskOk"] = s.DiskOK;
  j["diskDetail"] = s.DiskDetail;
  j["cliOnPath"] = s.CLIOnPath;
  j["cliPath"] = s.CLIPath;
}

template <class Json>
void stepJson(Json& j, const Step& s) {
  j = Json::object();
  j["name"] = s.Name;
  j["status"] = s.Status;
  j["detail"] = s.Detail;
  // The error key is written only when there is error text, so a successful step has no "error"
  // field.
  if (!s.Error.empty()) j["error"] = s.Error;
}

}  // namespace

// Both the plain and the ordered JSON types share the same field code, so their keys cannot drift
// apart.
void to_json(nlohmann::json& j, const StatusSnapshot& s) { snapshotJson(j, s); }
void to_json(nlohmann::ordered_json& j, const StatusSnapshot& s) { snapshotJson(j, s); }
void to_json(nlohmann::json& j, const Step& s) { stepJson(j, s); }
void to_json(nlohmann::ordered_json& j, const Step& s) { stepJson(j, s); }

// Only the disk check is passed in; every other probe is called directly. Node counts as OK only
// when it is installed and not below the minimum version.
StatusSnapshot collectStatusWith(const std::function<envcheck::DiskStatus()>& checkDisk) {
  setup::Platform platform = setup::DetectPlatform();
  envcheck::NodeStatus node = envcheck::CheckNode();
  envcheck::DockerDesktopStatus docker = envcheck::CheckDockerDesktop();
  envcheck::DiskStatus disk = checkDisk();
  CLILookup cli = findCLI();

  StatusSnapshot s;
  s.Platform = platform.String();
  s.NodeOK = node.Installed && !node.BelowMin;
  s.NodeDetail = node.DetailString();
  s.DockerOK = docker.OK();
  s.DockerDetail = docker.Detail;
  s.DockerName = setup::DockerComponentName();
  s.DiskOK = disk.OK;
  s.DiskDetail = disk.Detail;
  s.CLIOnPath = cli.found;
  s.CLIPath = cli.path;
  return s;
}

StatusSnapshot CollectStatus() { return collectStatusWith(envcheck::CheckDiskSpace); }

CLILookup findCLI() {
  // The first name found on PATH wins, in this order.
  for (const char* name : {"lumo-erp", "erp", "virel-erp"}) {
    sys::LookResult r = sys::LookPath(name);
    if (r.ok()) return CLILookup{r.path, true};
  }
  return CLILookup{};
}

std::optional<sys::Error> MustLookPath() {
  if (findCLI().found) return std::nullopt;
  return sys::Error{"lumo-erp not found on PATH after install; open a new shell or add npm global bin to PATH",
                    nullptr};
}

// Returns a as given, untrimmed, unless it is blank. For example, "  " gives b, even when b is
// blank too.
std::string firstNonEmpty(const std::string& a, const std::string& b) {
  return sys::TrimSpace(a).empty() ? b : a;
}

// The message goes straight to stderr with an "Error: " prefix, followed by an exit with status 1.
void die(const sys::Error& err) {
  sys::WriteAll(STDERR_FILENO, "Error: " + err.text + "\n");
  sys::ExitProcess(1);
}

}  // namespace installer
