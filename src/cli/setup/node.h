// The Node.js step: the release index, the per-system package install, the public entry.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/setup/detect.h"
#include "utils/console/spinner.h"
#include "utils/sys/error.h"
#include "utils/sys/file.h"

namespace setup {

// Base URL of the Node.js release host, and the host's name for messages.
std::string nodeDistURL();
std::string nodeDistHost();

// One element of the release index.
struct nodeDistEntry {
  std::string Version;
  nlohmann::json LTS;  // a boolean or a release line's name, normally
  std::vector<std::string> Files;
};

// Decodes the release index (an array of entries, or null for none) and gives its first entry
// whose "lts" counts (isLTS), if any. Errors are the decoder's; the whole index is decoded first.
struct nodeIndex {
  std::optional<nodeDistEntry> firstLTS;
  std::optional<sys::Error> err;
};
nodeIndex decodeNodeIndex(const std::string& body);

bool isLTS(const nlohmann::json& lts);
std::string NodeArch(const std::string& goarch);

struct nodeAsset {
  std::string version;
  std::string url;
  std::string filename;
  std::optional<sys::Error> err;
};
// The first LTS entry of the index, with the installer file for the platform.
nodeAsset latestNodeLTSAsset(const Platform& p);

// Wraps s in single quotes for a POSIX shell.
std::string shellQuote(const std::string& s);

// Checks a downloaded release file against the host's SHASUMS256.txt for that version.
std::optional<sys::Error> verifyNodeChecksum(const std::string& version, const std::string& filename,
                                             const std::string& sha256);

// Installs the package; a sudo it runs stops spin first when it would ask for a password. On Linux
// the archive is read from pkg, the checked download still open, and extracted into a folder
// beside the package.
std::optional<sys::Error> installNodePackage(const Platform& p, const std::string& pkgPath, const sys::File& pkg,
                                             console::Spinner* spin = nullptr);
stepResult ensureNode(bool yes, const Platform& p);
StepResult InstallNodeIfNeeded(bool yes);

}  // namespace setup
