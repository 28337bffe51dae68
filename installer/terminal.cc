// The terminal front-end (not built yet).
#include "installer/terminal.h"

namespace installer {

std::optional<sys::Error> RunTerminalWizard(Options) { return sys::Error{"terminal front-end not built yet", nullptr}; }

}  // namespace installer
