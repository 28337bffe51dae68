// The platform record, the step result records and the rules built on the platform.
#pragma once

#include <optional>
#include <string>

#include "utils/sys/error.h"

namespace setup {

struct Platform {
  std::string GOOS;
  std::string GOARCH;
  std::string Distro;
  std::string IDLike;

  // "goos/goarch (distro)", or "goos/goarch" without a distro.
  std::string String() const;
};

Platform DetectPlatform();

// The architecture word of a machine name: x86_64 gives "amd64", aarch64 "arm64", i386 to i686
// "386", armv7l and armv6l "arm"; ppc64le, s390x and riscv64 keep their names; others "unknown".
std::string archOfMachine(const std::string& machine);

// Public result of the Node.js and Docker steps; Err is set exactly when Status is "fail".
struct StepResult {
  std::string Name;
  std::string Status;
  std::string Detail;
  std::optional<sys::Error> Err;
};

// The result the step functions return inside the setup layer.
struct stepResult {
  std::string name;
  std::string status;
  std::string detail;
  std::optional<sys::Error> err;

  StepResult exportResult() const;
};

bool isAlpine(const Platform& p);
std::string linuxPackageFamily(const Platform& p);
std::string dockerComponentName(const Platform& p);
std::string DockerComponentName();

// The same rules with the probed files given, for tests.
void parseOSRelease(const std::string& content, Platform& p);
Platform platformFor(const std::string& goos, const std::string& goarch, const std::string& osReleasePath);
bool isAlpineAt(const Platform& p, const std::string& alpineReleasePath);
std::string linuxPackageFamilyAt(const Platform& p, const std::string& alpineReleasePath);
std::string dockerComponentNameAt(const Platform& p, const std::string& alpineReleasePath);

}  // namespace setup
