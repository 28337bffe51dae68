// Hands the installer's process over to the installed CLI.
#include "installer/launch.h"

#include "installer/pipeline.h"
#include "installer/ui.h"
#include "utils/sys/process.h"

namespace installer {

std::optional<sys::Error> LaunchCLI(const std::vector<std::string>& args) {
  CLILookup cli = findCLI();
  if (!cli.found) return sys::Error{"lumo-erp not found on PATH", nullptr};
  // With no arguments the CLI is started with "help".
  std::vector<std::string> launchArgs = args.empty() ? std::vector<std::string>{"help"} : args;
  std::string list;
  // The space-joined list is only for the message; the arguments are passed separately below.
  for (size_t i = 0; i < launchArgs.size(); ++i) list += (i ? " " : "") + launchArgs[i];
  printLine("Launching " + cli.path + " [" + list + "]…");
  // argv[0] is the found path itself.
  std::vector<std::string> argv = {cli.path};
  argv.insert(argv.end(), launchArgs.begin(), launchArgs.end());
  return sys::Exec(cli.path, argv);
}

}  // namespace installer
