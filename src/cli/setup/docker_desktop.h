// The Docker step: Docker Desktop's installer per platform, or Docker Engine on Alpine.
#pragma once

#include <optional>
#include <string>

#include "cli/setup/detect.h"
#include "utils/console/spinner.h"
#include "utils/sys/error.h"

namespace setup {

// Base URLs of Docker's download host, web site and documentation site.
std::string dockerDownloadURL();
std::string dockerWebURL();
std::string dockerDocsURL();

// Text in double quotes with escapes, for names shown inside messages; cut after
// sys::kMaxQuotedChars characters with "…".
std::string quoteText(const std::string& s);

struct dockerInstaller {
  std::string url;
  std::string name;  // the file name it is saved as
  std::optional<sys::Error> err;
};
dockerInstaller DockerDesktopDownloadURL(const Platform& p);

// The installs; a sudo they run stops spin first when it would ask for a password. The disk image
// is mounted on a folder beside it.
std::optional<sys::Error> installDockerDesktop(const Platform& p, const std::string& path,
                                               console::Spinner* spin = nullptr);
std::optional<sys::Error> installDockerMac(const std::string& dmgPath, console::Spinner* spin = nullptr);
std::optional<sys::Error> installDockerLinux(const Platform& p, const std::string& pkgPath,
                                             console::Spinner* spin = nullptr);
stepResult ensureDockerDesktop(bool yes, const Platform& p);
StepResult InstallDockerIfNeeded(bool yes);

}  // namespace setup
