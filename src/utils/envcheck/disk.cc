// Disk space budget: free space against what the missing components need, and sizes for people.
#include "utils/envcheck/disk.h"

#include "utils/sys/text.h"

namespace envcheck {

std::string DiskCheckPath() { return "/"; }

DiskStatus CheckDiskSpace() { return checkDiskSpaceWith(FreeBytes(DiskCheckPath())); }

DiskStatus checkDiskSpaceWith(const FreeResult& free) {
  DiskStatus st;
  st.Path = DiskCheckPath();
  if (free.err) {
    st.Detail = "could not read free space";
    st.Err = free.err;
    return st;
  }
  // The check takes nothing from its caller: it probes afresh to size the budget.
  NodeStatus node = CheckNode();
  DockerDesktopStatus docker = CheckDockerDesktop();
  st.Free = free.bytes;
  st.Required = requiredBytes(node, docker);
  std::string have = HumanBytes(st.Free);
  std::string need = HumanBytes(st.Required);
  st.Detail = sys::Sprintf("%s free on %s (need ≥ %s)", have.c_str(), st.Path.c_str(), need.c_str());
  st.OK = st.Free >= st.Required;
  if (!st.OK) {
    st.Err = sys::Error{sys::Sprintf("not enough free disk: have %s, need at least %s on %s", have.c_str(),
                                     need.c_str(), st.Path.c_str()),
                        nullptr};
  }
  return st;
}

int64_t requiredBytes(const NodeStatus& node, const DockerDesktopStatus& docker) {
  // A Node.js below the minimum counts as installed, a stopped engine as no install.
  int64_t required = DevStackBytes + DiskMarginBytes;
  if (!node.Installed) required += NodeInstallBytes;
  if (!docker.OK()) required += DockerInstallBytes;
  return required;
}

std::string HumanBytes(int64_t n) {
  if (n < 0) n = 0;
  if (n < 1024) return sys::Sprintf("%lldB", static_cast<long long>(n));
  // The unit comes from the whole-number quotient, so 1048575 stays "1024.0KB".
  int64_t divisor = 1024;
  int index = 0;
  for (int64_t v = n / 1024; v >= 1024; v /= 1024) {
    divisor *= 1024;
    ++index;
  }
  // printf rounds an exact tie to the even tenth (1280 -> 1.2KB, 1792 -> 1.8KB).
  return sys::Sprintf("%.1f%cB", static_cast<double>(n) / static_cast<double>(divisor), "KMGTPE"[index]);
}

}  // namespace envcheck
