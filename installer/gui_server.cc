// The web front-end (not built yet).
#include "installer/gui_server.h"

namespace installer {

std::optional<sys::Error> RunWebGUI(Options) { return sys::Error{"web front-end not built yet", nullptr}; }

}  // namespace installer
