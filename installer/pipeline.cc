// Pipeline records, status collection and the fatal exit.
#include "installer/pipeline.h"

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>

#include "cli/setup/detect.h"
#include "utils/envcheck/disk.h"
#include "utils/envcheck/envcheck.h"
#include "utils/sys/process.h"
#include "utils/sys/term.h"
#include "utils/sys/text.h"

namespace installer {

void to_json(nlohmann::json& j, const StatusSnapshot& s) {
  j = nlohmann::json{
      {"platform", s.Platform},       {"nodeOk", s.NodeOK},     {"nodeDetail", s.NodeDetail},
      {"dockerOk", s.DockerOK},       {"dockerDetail", s.DockerDetail},
      {"dockerName", s.DockerName},   {"diskOk", s.DiskOK},     {"diskDetail", s.DiskDetail},
      {"cliOnPath", s.CLIOnPath},     {"cliPath", s.CLIPath},
  };
}

void to_json(nlohmann::json& j, const Step& s) {
  j = nlohmann::json{{"name", s.Name}, {"status", s.Status}, {"detail", s.Detail}};
  if (!s.Error.empty()) j["error"] = s.Error;
}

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

std::string firstNonEmpty(const std::string& a, const std::string& b) {
  return sys::TrimSpace(a).empty() ? b : a;
}

void die(const sys::Error& err) {
  sys::WriteAll(STDERR_FILENO, "Error: " + err.text + "\n");
  std::exit(1);
}

}  // namespace installer
