// The gui front-end: loads the window module found beside the executable and runs it.
#pragma once

#include <optional>
#include <string>

#include "installer/options.h"
#include "utils/sys/error.h"

namespace installer {

std::optional<sys::Error> RunGUI(Options opts);

// RunGUI with the module's path given.
std::optional<sys::Error> runGuiModule(const std::string& modulePath, const Options& opts);

}  // namespace installer
