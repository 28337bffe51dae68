// The arrow-key selection menu, its numbered fallback and the yes/no confirmation.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utils/sys/error.h"

namespace prompt {

struct Selection {
  int index = -1;                 // chosen option, or -1 when left or failed
  std::optional<sys::Error> err;  // "cancelled", a read error, "no options to select"
};

Selection Select(const std::string& title, const std::vector<std::string>& options, int defaultIdx);

bool Confirm(const std::string& label, bool defaultYes);

}  // namespace prompt
