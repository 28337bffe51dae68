// Records and calls that every front-end shares: status snapshot, steps, CLI lookup, fatal exit.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "utils/envcheck/disk.h"
#include "utils/sys/error.h"

namespace installer {

// One-screen summary of the machine.
struct StatusSnapshot {
  std::string Platform;
  bool NodeOK = false;
  std::string NodeDetail;
  bool DockerOK = false;
  std::string DockerDetail;
  std::string DockerName;
  bool DiskOK = false;
  std::string DiskDetail;
  bool CLIOnPath = false;
  std::string CLIPath;
};

// The result of one install step. Status is "ok", "installed", "warn", "skipped" or "fail".
struct Step {
  std::string Name;
  std::string Status;
  std::string Detail;
  std::string Error;  // the cause of a failure; empty otherwise
};

// JSON forms. Written through nlohmann::ordered_json, the keys keep the field order.
void to_json(nlohmann::json& j, const StatusSnapshot& s);
void to_json(nlohmann::ordered_json& j, const StatusSnapshot& s);
void to_json(nlohmann::json& j, const Step& s);
void to_json(nlohmann::ordered_json& j, const Step& s);

StatusSnapshot CollectStatus();
// CollectStatus with the disk check given, so tests can make the free-space read fail.
StatusSnapshot collectStatusWith(const std::function<envcheck::DiskStatus()>& checkDisk);

// The installed CLI: "lumo-erp", then "erp", then "virel-erp" on PATH.
struct CLILookup {
  std::string path;
  bool found = false;
};
CLILookup findCLI();

// None when the CLI is on PATH, else the error telling the user to open a new shell.
std::optional<sys::Error> MustLookPath();

// a when it holds more than white space, else b.
std::string firstNonEmpty(const std::string& a, const std::string& b);

// The fatal exit: "Error: <text>" on standard error, status 1.
[[noreturn]] void die(const sys::Error& err);

}  // namespace installer
