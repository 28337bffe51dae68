// Global npm install of the CLI package, with one retry through sudo.
#pragma once

#include <string>

#include "installer/pipeline.h"

namespace installer {

Step InstallCLIPackage(const std::string& spec, bool yes);

}  // namespace installer
