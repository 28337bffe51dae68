// The web front-end.
#pragma once

#include <optional>

#include "installer/options.h"
#include "utils/sys/error.h"

namespace installer {

std::optional<sys::Error> RunWebGUI(Options opts);

}  // namespace installer
