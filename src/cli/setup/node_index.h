// The Node.js release index: which release to install, and where the file for this system is.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/setup/detect.h"
#include "utils/sys/error.h"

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

}  // namespace setup
