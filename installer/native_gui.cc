// The gui front-end (not built yet).
#include "installer/native_gui.h"

namespace installer {

std::optional<sys::Error> RunGUI(Options) { return sys::Error{"gui front-end not built yet", nullptr}; }

}  // namespace installer
