// The published checksum of a Node.js release file, from the host's SHASUMS256.txt.
#pragma once

#include <optional>
#include <string>

#include "utils/sys/error.h"

namespace setup {

// Checks a downloaded release file against the host's SHASUMS256.txt for that version.
std::optional<sys::Error> verifyNodeChecksum(const std::string& version, const std::string& filename,
                                             const std::string& sha256);

}  // namespace setup
