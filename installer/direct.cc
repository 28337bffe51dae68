// The direct front-end (not built yet).
#include "installer/direct.h"

namespace installer {

std::optional<sys::Error> RunDirect(Options) { return sys::Error{"direct front-end not built yet", nullptr}; }

}  // namespace installer
