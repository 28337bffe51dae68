// Node.js and Docker probes: status records and the one-line texts the front-ends show.
#pragma once

#include <cstdint>
#include <string>

namespace envcheck {

inline constexpr int64_t MinNodeMajor = 18;

struct NodeStatus {
  bool Installed = false;
  std::string Version;
  int64_t Major = 0;
  std::string Path;
  bool BelowMin = false;

  std::string DetailString() const;
};

struct DockerDesktopStatus {
  bool CLIOnPath = false;
  std::string CLIPath;
  bool CLIWorks = false;
  bool DesktopAppFound = false;
  std::string DesktopAppPath;
  bool EngineReady = false;
  std::string Detail;

  // Docker needs no install.
  bool OK() const;
};

NodeStatus CheckNode();
int64_t ParseNodeMajor(const std::string& version);
DockerDesktopStatus CheckDockerDesktop();
bool EngineReady();

struct AppLookup {
  std::string path;
  bool found = false;
};
AppLookup FindDockerDesktopApp();

// Where Docker Desktop lives on macOS; no other place is searched.
inline constexpr const char* DockerDesktopAppPath = "/Applications/Docker.app";

// The two calls above with the application folder given (tests point it at a temporary folder).
AppLookup findDockerDesktopAppAt(const std::string& path);
DockerDesktopStatus checkDockerDesktopAt(const std::string& appPath);

}  // namespace envcheck
