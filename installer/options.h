// Run options from the command line, and the choice of front-end.
#pragma once

#include <string>
#include <vector>

namespace installer {

struct Options {
  bool Yes = false;
  bool SkipDocker = false;
  bool NoLaunch = false;
  std::string CLIVersion = "latest";
  std::vector<std::string> LaunchArgs;
  bool ForceGUI = false;
  bool ForceWeb = false;
  bool ForceTerm = false;
  bool ForceDirect = false;

  // The npm package spec handed to npm: "@lumo-erp/cli@" and the trimmed version.
  std::string cliPackageSpec() const;
};

using Mode = std::string;
inline const Mode ModeGUI = "gui";
inline const Mode ModeWeb = "web";
inline const Mode ModeTerminal = "terminal";
inline const Mode ModeDirect = "direct";

Mode ResolveMode(const Options& opts);

// The outcome of reading the arguments after the program name.
struct ParseResult {
  enum class Kind { Run, Help, Bad };
  Kind kind = Kind::Run;
  Options opts;
  std::string message;  // why the command line is bad (Kind::Bad)
};
ParseResult ParseArgs(const std::vector<std::string>& args);

// The usage text: the fixed header and the per-flag listing.
std::string UsageText();

}  // namespace installer
