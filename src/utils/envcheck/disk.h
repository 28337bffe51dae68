// Disk space budget: free space of "/" against what the missing components need.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "utils/envcheck/envcheck.h"
#include "utils/sys/error.h"

namespace envcheck {

inline constexpr int64_t DevStackBytes = 4294967296;      // 4 GiB
inline constexpr int64_t DiskMarginBytes = 209715200;     // 200 MiB
inline constexpr int64_t NodeInstallBytes = 838860800;    // 800 MiB
inline constexpr int64_t DockerInstallBytes = 3221225472; // 3 GiB

struct DiskStatus {
  std::string Path;
  int64_t Free = 0;
  int64_t Required = 0;
  bool OK = false;
  std::string Detail;
  std::optional<sys::Error> Err;
};

DiskStatus CheckDiskSpace();
std::string DiskCheckPath();

struct FreeResult {
  int64_t bytes = 0;
  std::optional<sys::Error> err;
};
FreeResult FreeBytes(const std::string& path);

std::string HumanBytes(int64_t n);

// CheckDiskSpace after its free-space read, given here (tests pass readable and failed reads).
DiskStatus checkDiskSpaceWith(const FreeResult& free);
// The budget: base and margin, plus each component that still needs an install.
int64_t requiredBytes(const NodeStatus& node, const DockerDesktopStatus& docker);

}  // namespace envcheck
