// Hands the installer's process over to the installed CLI.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utils/sys/error.h"

namespace installer {

// Returns only when the hand-over fails.
std::optional<sys::Error> LaunchCLI(const std::vector<std::string>& args);

}  // namespace installer
