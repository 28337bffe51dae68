// Command-line parsing, usage text and front-end choice.
#include "installer/options.h"

#include <algorithm>

#include "utils/sys/text.h"

namespace installer {
namespace {

// One registered flag. The name is spelled without dashes, and isBool decides whether ParseArgs
// reads a value for it; defValue only appears in the usage listing of the text flag.
struct Flag {
  std::string name;
  bool isBool;
  std::string help;
  std::string defValue;  // shown for the text flag only
};

// Registration order; the listing sorts by name.
const std::vector<Flag>& flags() {
  // Built once on the first call. ParseArgs searches this list by exact name, so each name here
  // must be unique, and "y" is a separate entry rather than a true alias.
  static const std::vector<Flag> all = {
      {"gui", true, "native desktop installer window (default)", ""},
      {"web", true, "browser-based installer (localhost web UI)", ""},
      {"terminal", true, "interactive terminal wizard", ""},
      {"direct", true, "non-interactive install", ""},
      {"yes", true, "auto-accept prompts; alone implies --direct", ""},
      {"y", true, "alias for --yes", ""},
      {"skip-docker", true, "skip Docker install", ""},
      {"no-launch", true, "do not launch lumo-erp after install", ""},
      {"version", false, "npm tag/version for @lumo-erp/cli", "latest"},
  };
  return all;
}

const char kUsageHeader[] =
    "Virel ERP Installer — Node.js, Docker, @lumo-erp/cli\n"
    "\n"
    "Usage:\n"
    "  lumo-erp-installer [flags] [--] [lumo-erp args...]\n"
    "\n"
    "Modes:\n"
    "  (default)     Native desktop installer window\n"
    "  --gui         Same as default\n"
    "  --web         Browser-based wizard (localhost)\n"
    "  --terminal    Interactive terminal wizard\n"
    "  --direct      Non-interactive logged steps\n"
    "  -y / --yes    Alone implies --direct; with --terminal auto-advances\n"
    "\n"
    "Flags:\n";

// Boolean spellings accepted after "=".
int parseBool(const std::string& v) {
  // Returns 1 for on, 0 for off, and -1 for anything else. For example, "--gui=yes" gives -1 and
  // ParseArgs rejects it.
  static const char* const on[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const off[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* s : on) if (v == s) return 1;
  for (const char* s : off) if (v == s) return 0;
  return -1;
}

}  // namespace

std::string Options::cliPackageSpec() const {
  std::string v = sys::TrimSpace(CLIVersion);
  if (v.empty() || v == "latest") return "@lumo-erp/cli@latest";
  return "@lumo-erp/cli@" + v;
}

// Precedence is direct, then terminal, then web, then gui. Yes only picks direct when no mode was
// forced, so "--yes --terminal" resolves to terminal.
Mode ResolveMode(const Options& o) {
  if (o.ForceDirect) return ModeDirect;
  if (o.ForceTerm) return ModeTerminal;
  if (o.ForceWeb) return ModeWeb;
  if (o.ForceGUI) return ModeGUI;
  if (o.Yes) return ModeDirect;
  return ModeGUI;
}

std::string UsageText() {
  std::vector<Flag> sorted = flags();
  // The sort works on a copy, so flags() keeps its registration order.
  std::sort(sorted.begin(), sorted.end(), [](const Flag& a, const Flag& b) { return a.name < b.name; });
  std::string out = kUsageHeader;
  for (const Flag& f : sorted) {
    std::string line = "  -" + f.name;
    if (!f.isBool) line += " string";
    // Only "  -y" is four characters or fewer, so its help text follows a tab on the same line.
    // Every longer flag gets its help on the next line, indented.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f.help;
    if (!f.isBool) line += " (default \"" + f.defValue + "\")";
    out += line + "\n";
  }
  return out;
}

// Flags are read until the first argument that is not a flag. That argument and everything after
// it become LaunchArgs.
ParseResult ParseArgs(const std::vector<std::string>& args) {
  ParseResult r;
  bool gui = false;
  auto setBool = [&](const std::string& name, bool v) {
    if (name == "gui") gui = v;
    else if (name == "web") r.opts.ForceWeb = v;
    else if (name == "terminal") r.opts.ForceTerm = v;
    else if (name == "direct") r.opts.ForceDirect = v;
    else if (name == "yes" || name == "y") r.opts.Yes = v;
    else if (name == "skip-docker") r.opts.SkipDocker = v;
    else if (name == "no-launch") r.opts.NoLaunch = v;
  };
  // Returns a copy of r with the Bad kind and the message, ending the parse at the first error.
  auto bad = [&](std::string msg) {
    r.kind = ParseResult::Kind::Bad;
    r.message = std::move(msg);
    return r;
  };

  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or any word without a leading dash stops flag parsing and stays in LaunchArgs.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    // Rejects forms like "---x" and "-=x"; one or two leading dashes are treated the same.
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + a);
    bool hasValue = false;
    std::string value;
    // For "--version=2.0" this yields the name "version" and the value "2.0". An "=" with nothing
    // after it gives an empty value.
    size_t eq = name.find('=', 1);
    if (eq != std::string::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* flag = nullptr;
    for (const Flag& f : flags()) {
      if (f.name == name) flag = &f;
    }
    if (flag == nullptr) {
      // Help is recognised only as an unregistered name, so "--help=x" still asks for help.
      if (name == "help" || name == "h") {
        r.kind = ParseResult::Kind::Help;
        return r;
      }
      return bad("flag provided but not defined: -" + name);
    }
    // A bare boolean flag sets true, and "=false" can turn it off. When a flag repeats, the last
    // occurrence wins.
    if (flag->isBool) {
      bool v = true;
      if (hasValue) {
        int b = parseBool(value);
        if (b < 0) return bad("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
        v = b == 1;
      }
      setBool(name, v);
      continue;
    }
    // The text flag without "=" takes the next argument, even one starting with a dash. It fails
    // only when it is the last argument.
    if (!hasValue) {
      if (i + 1 >= args.size()) return bad("flag needs an argument: -" + name);
      value = args[++i];
    }
    r.opts.CLIVersion = value;
  }
  // If "--" was present, i already points past it, so "--" itself is not passed on.
  r.opts.LaunchArgs.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  // GUI is forced only when web was not also asked for.
  r.opts.ForceGUI = gui && !r.opts.ForceWeb;
  return r;
}

}  // namespace installer
