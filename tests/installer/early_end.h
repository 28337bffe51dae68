// Runs ended during a download: a release host that stalls, and the steps' folders on disk.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/setup/detect.h"
#include "tests/installer/machine.h"
#include "tests/support/fixture_server.h"
#include "tests/web/web_run.h"

namespace testsupport {

// A Node.js release whose package stalls after 300 of 1000 announced bytes until the object goes.
struct StalledRelease {
  FixtureServer host;
  std::string version = "v22.11.0";
  std::string package = "/dist/" + version + "/node-" + version + "-linux-x64.tar.xz";
  StalledRelease() {
    PublishLinuxNodeRelease(host, version);
    host.Stall(package, 300);
  }
};

// Only a linux-x64 host downloads the published package.
inline bool LinuxX64() {
  setup::Platform p = setup::DetectPlatform();
  return p.GOOS == "linux" && p.GOARCH == "amd64";
}

inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The setup steps' private folders in tmpdir.
inline std::vector<std::string> StepFolders(const std::string& tmpdir) {
  std::vector<std::string> out;
  for (const auto& n : Names(tmpdir))
    if (n.rfind("lumo-erp-installer-", 0) == 0) out.push_back(n);
  return out;
}

// The step folders with what each holds and the sizes of its files, for failure messages.
inline std::string DescribeStepFolders(const std::string& tmpdir) {
  std::string text;
  for (const auto& folder : StepFolders(tmpdir)) {
    text += folder + ":";
    for (const auto& n : Names(tmpdir + "/" + folder)) {
      struct stat st {};
      ::lstat((tmpdir + "/" + folder + "/" + n).c_str(), &st);
      text += " " + n + "(" + std::to_string(st.st_size) + ")";
    }
    text += "\n";
  }
  return text.empty() ? "no step folder\n" : text;
}

// Waits until a step folder holds a file of `bytes` bytes or more: the download is under way.
inline bool WaitForPartialDownload(const std::string& tmpdir, off_t bytes, int timeoutMs = 60000) {
  return WaitUntil(
      [&] {
        for (const auto& folder : StepFolders(tmpdir)) {
          for (const auto& n : Names(tmpdir + "/" + folder)) {
            struct stat st {};
            if (::lstat((tmpdir + "/" + folder + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                st.st_size >= bytes)
              return true;
          }
        }
        return false;
      },
      timeoutMs);
}

}  // namespace testsupport
