// Ensure steps: run the setup layer's Node.js and Docker steps and record them as Steps.
#pragma once

#include "cli/setup/detect.h"
#include "installer/pipeline.h"

namespace installer {

Step EnsureNode(bool yes);
Step EnsureDocker(bool yes);
Step fromSetup(const setup::StepResult& r);

}  // namespace installer
