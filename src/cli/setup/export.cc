// Conversion of the setup layer's private step result into the public one.
#include "cli/setup/detect.h"

namespace setup {

StepResult stepResult::exportResult() const { return StepResult{name, status, detail, err}; }

}  // namespace setup
