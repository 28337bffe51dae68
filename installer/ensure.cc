// Ensure steps: run the setup layer's Node.js and Docker steps and record them as Steps.
#include "installer/ensure.h"

#include "cli/setup/docker_desktop.h"
#include "cli/setup/node.h"

namespace installer {

Step fromSetup(const setup::StepResult& r) {
  return Step{r.Name, r.Status, r.Detail, r.Err ? r.Err->text : std::string()};
}

Step EnsureNode(bool yes) { return fromSetup(setup::InstallNodeIfNeeded(yes)); }

Step EnsureDocker(bool yes) { return fromSetup(setup::InstallDockerIfNeeded(yes)); }

}  // namespace installer
