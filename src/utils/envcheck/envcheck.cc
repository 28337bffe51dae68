// Node.js and Docker probes: run the programs found on PATH and fold every failure into a status.
#include "utils/envcheck/envcheck.h"

#include <cctype>
#include <limits>

#include "utils/sys/fs.h"
#include "utils/sys/process.h"
#include "utils/sys/text.h"

namespace envcheck {
namespace {

// Runs the looked-up program with one argument, stdin on the null device.
sys::RunResult runProbe(const std::string& path, const std::string& arg, sys::Output out) {
  return sys::Run(sys::Command{path, {arg}, sys::Input::Null, out});
}

// A decimal integer with an optional sign, the whole text, within the signed 64-bit range.
bool parseInt64(const std::string& s, int64_t& out) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return false;
  // Accumulate as a negative number so that the most negative value fits too.
  int64_t v = 0;
  const int64_t min = std::numeric_limits<int64_t>::min();
  for (; i < s.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    int digit = s[i] - '0';
    if (v < (min + digit) / 10) return false;
    v = v * 10 - digit;
  }
  if (!negative) {
    if (v == min) return false;
    v = -v;
  }
  out = v;
  return true;
}

}  // namespace

NodeStatus CheckNode() {
  NodeStatus st;
  sys::LookResult node = sys::LookPath("node");
  if (!node.ok()) return st;
  sys::RunResult r = runProbe(node.path, "-v", sys::Output::Capture);
  st.Installed = true;
  st.Path = node.path;
  st.Version = sys::EscapeText(sys::TrimSpace(r.output));  // shown on the terminal as it is
  if (r.ok()) {
    st.Major = ParseNodeMajor(st.Version);
    st.BelowMin = st.Major > 0 && st.Major < MinNodeMajor;
  }
  return st;
}

int64_t ParseNodeMajor(const std::string& version) {
  std::string v = sys::TrimSpace(version);
  if (!v.empty() && v[0] == 'v') v.erase(0, 1);
  if (!v.empty() && v[0] == 'V') v.erase(0, 1);
  if (v.empty()) return 0;
  std::string major = v.substr(0, v.find('.'));
  int64_t n = 0;
  return parseInt64(major, n) ? n : 0;
}

std::string NodeStatus::DetailString() const {
  if (!Installed) return "not installed — run: erp setup";
  if (Version.empty()) return Path;
  if (BelowMin) return sys::Sprintf("%s (warning: CLI expects Node %lld+)", Version.c_str(),
                                    static_cast<long long>(MinNodeMajor));
  return Version;
}

bool DockerDesktopStatus::OK() const { return CLIWorks || (DesktopAppFound && CLIOnPath); }

bool EngineReady() {
  sys::LookResult docker = sys::LookPath("docker");
  if (!docker.ok()) return false;
  return runProbe(docker.path, "info", sys::Output::Null).ok();
}

DockerDesktopStatus CheckDockerDesktop() { return checkDockerDesktopAt(DockerDesktopAppPath); }

DockerDesktopStatus checkDockerDesktopAt(const std::string& appPath) {
  DockerDesktopStatus st;
  sys::LookResult docker = sys::LookPath("docker");
  if (docker.ok()) {
    st.CLIOnPath = true;
    st.CLIPath = docker.path;
    st.CLIWorks = runProbe(docker.path, "version", sys::Output::Null).ok();
    // Asked even when "version" failed: the engine may answer while the client misbehaves.
    st.EngineReady = EngineReady();
  }
  AppLookup app = findDockerDesktopAppAt(appPath);
  st.DesktopAppFound = app.found;
  st.DesktopAppPath = app.path;

  if (!st.CLIOnPath && !st.DesktopAppFound) {
    st.Detail = "not installed — run: erp setup";
  } else if (!st.CLIOnPath) {
    st.Detail = "installed but CLI not on PATH";
  } else if (!st.CLIWorks && st.DesktopAppFound) {
    st.Detail = "Desktop found; docker CLI not responding";
  } else if (st.EngineReady) {
    st.Detail = "engine ready";
  } else if (st.CLIWorks) {
    st.Detail = "installed (engine not running)";
  } else {
    st.Detail = "docker CLI present";
  }
  return st;
}

AppLookup FindDockerDesktopApp() { return findDockerDesktopAppAt(DockerDesktopAppPath); }

AppLookup findDockerDesktopAppAt(const std::string& path) {
  if (sys::IsDir(path)) return AppLookup{path, true};
  return AppLookup{};
}

}  // namespace envcheck
