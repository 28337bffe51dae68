// The web front-end: the installer served to the user's browser on loopback.
#pragma once

#include <optional>
#include <string>

#include "installer/options.h"
#include "utils/sys/error.h"

namespace installer {

// Serves the page and its API until the page quits or launches; none at the end of the run.
std::optional<sys::Error> RunWebGUI(Options opts);

// Starts the system's URL opener on url without waiting: "open" on macOS, "xdg-open" elsewhere.
std::optional<sys::Error> openBrowser(const std::string& url);

}  // namespace installer
