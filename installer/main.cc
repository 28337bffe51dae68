// Entry of lumo-erp-installer: parse the flags, choose a front-end, run it, end the process.
#include <unistd.h>

#include <string>
#include <vector>

#include "installer/direct.h"
#include "installer/gui_server.h"
#include "installer/native_gui.h"
#include "installer/options.h"
#include "installer/pipeline.h"
#include "installer/terminal.h"
#include "utils/sys/exit.h"
#include "utils/sys/process.h"
#include "utils/sys/term.h"

int main(int argc, char** argv) {
  using namespace installer;
  // Before anything changes them: the signal state children and the CLI get, and a SIGCHLD
  // that lets every child be waited for.
  sys::InitProcess();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseResult parsed = ParseArgs(args);
  if (parsed.kind == ParseResult::Kind::Help) {
    sys::WriteAll(STDERR_FILENO, UsageText());
    sys::ExitProcess(0);
  }
  if (parsed.kind == ParseResult::Kind::Bad) {
    sys::WriteAll(STDERR_FILENO, parsed.message + "\n" + UsageText());
    sys::ExitProcess(2);
  }
  const Options& opts = parsed.opts;
  Mode mode = ResolveMode(opts);
  std::optional<sys::Error> err;
  if (mode == ModeTerminal) {
    err = RunTerminalWizard(opts);
  } else if (mode == ModeDirect) {
    err = RunDirect(opts);
  } else if (mode == ModeWeb) {
    err = RunWebGUI(opts);
  } else {
    err = RunGUI(opts);
  }
  if (err) die(*err);
  // Threads of the web or window front-end may still run: end without static destructors.
  sys::ExitProcess(0);
}
