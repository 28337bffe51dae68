// Command-line parsing, usage text and front-end choice.
#include "installer/options.h"

#include <gtest/gtest.h>

#include "support.h"

namespace installer {
namespace {

using Kind = ParseResult::Kind;
using Args = std::vector<std::string>;

// One row of the parse table. The defaults match a plain run (Yes off, CLI version "latest", no
// launch args), so a row spells out only what differs.
struct ParseCase {
  Args args;
  Kind kind;
  std::string message = "";  // for Kind::Bad
  Mode mode = "";       // for Kind::Run
  bool yes = false;
  std::string version = "latest";
  Args launch = {};
};

// Shown for GetParam() when a case fails: the command line, not the bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << "args " << ::testing::PrintToString(c.args); }

// A test name that says which command line it is, such as case16_yes_y_false.
std::string caseName(const ::testing::TestParamInfo<ParseCase>& info) {
  // For args {"--yes", "-y=false"} at index 16: "case16", then "yes" after a gap gives "_yes", "-"
  // opens a gap, "y" gives "_y", "=" opens a gap, and "false" gives "_false", making
  // case16_yes_y_false. Only ASCII letters and digits are kept, the characters gtest accepts in
  // parameter names besides underscores.
  std::string name = "case" + std::to_string(info.index);
  // Starts as a gap so the first word is joined to the index by an underscore.
  bool gap = true;
  for (const std::string& arg : info.param.args) {
    for (char ch : arg) {
      bool word = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
      if (!word) {
        gap = true;
      } else {
        if (gap) name += '_';
        name += ch;
        gap = false;
      }
    }
    // An argument boundary counts as a gap even between two word characters, so {"a", "b"} gives
    // _a_b rather than _ab.
    gap = true;
  }
  return name;
}

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, GivesOptionsModeOrMessage) {
  const ParseCase& c = GetParam();
  ParseResult r = ParseArgs(c.args);
  // ASSERT ends the case on a wrong kind, since the other fields mean nothing for a different
  // kind.
  ASSERT_EQ(r.kind, c.kind);
  if (c.kind == Kind::Bad) {
    EXPECT_EQ(r.message, c.message);
    return;
  }
  // Help rows check only the kind.
  if (c.kind != Kind::Run) return;
  // The mode is checked through ResolveMode, so each row tests parsing and mode choice together.
  EXPECT_EQ(ResolveMode(r.opts), c.mode);
  EXPECT_EQ(r.opts.Yes, c.yes);
  EXPECT_EQ(r.opts.CLIVersion, c.version);
  EXPECT_EQ(r.opts.LaunchArgs, c.launch);
}

// A lone "-" ends flag parsing and is kept as a launch arg. "--version" takes the next word even
// when it is "--" or "--direct". The first non-flag word ("run") ends the flags, so a later
// "--yes" goes to the CLI. "-y=false" after "--yes" turns Yes off, and the mode falls back to gui.
// One and two dashes are the same, but "---x" is bad syntax. Help wins even after other flags.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTable,
    ::testing::Values(
        ParseCase{{}, Kind::Run, "", "gui"},
        ParseCase{{"--yes"}, Kind::Run, "", "direct", true},
        ParseCase{{"-y"}, Kind::Run, "", "direct", true},
        ParseCase{{"--yes", "--terminal"}, Kind::Run, "", "terminal", true},
        ParseCase{{"--gui", "--direct"}, Kind::Run, "", "direct"},
        ParseCase{{"--web", "--gui"}, Kind::Run, "", "web"},
        ParseCase{{"-gui"}, Kind::Run, "", "gui"},
        ParseCase{{"--direct", "run", "dev", "--yes"}, Kind::Run, "", "direct", false, "latest",
                  {"run", "dev", "--yes"}},
        ParseCase{{"--direct", "--", "run", "dev"}, Kind::Run, "", "direct", false, "latest", {"run", "dev"}},
        ParseCase{{"--direct", "--", "--help"}, Kind::Run, "", "direct", false, "latest", {"--help"}},
        ParseCase{{"-", "--direct"}, Kind::Run, "", "gui", false, "latest", {"-", "--direct"}},
        ParseCase{{"--version", "--direct"}, Kind::Run, "", "gui", false, "--direct"},
        ParseCase{{"--version", "--"}, Kind::Run, "", "gui", false, "--"},
        ParseCase{{"--version=next", "x"}, Kind::Run, "", "gui", false, "next", {"x"}},
        ParseCase{{"-version="}, Kind::Run, "", "gui", false, ""},
        ParseCase{{"--yes", "-y=false"}, Kind::Run, "", "gui", false},
        ParseCase{{"--direct=0", "--terminal=T"}, Kind::Run, "", "terminal"},
        ParseCase{{"--yes=maybe"}, Kind::Bad, "invalid boolean value \"maybe\" for -yes: parse error", ""},
        ParseCase{{"--yes="}, Kind::Bad, "invalid boolean value \"\" for -yes: parse error", ""},
        ParseCase{{"--bogus"}, Kind::Bad, "flag provided but not defined: -bogus", ""},
        ParseCase{{"--bogus=1"}, Kind::Bad, "flag provided but not defined: -bogus", ""},
        ParseCase{{"---x"}, Kind::Bad, "bad flag syntax: ---x", ""},
        ParseCase{{"-=x"}, Kind::Bad, "bad flag syntax: -=x", ""},
        ParseCase{{"--="}, Kind::Bad, "bad flag syntax: --=", ""},
        ParseCase{{"--version"}, Kind::Bad, "flag needs an argument: -version", ""},
        ParseCase{{"-h"}, Kind::Help, "", ""},
        ParseCase{{"--help"}, Kind::Help, "", ""},
        ParseCase{{"-help=x"}, Kind::Help, "", ""},
        ParseCase{{"--h"}, Kind::Help, "", ""},
        ParseCase{{"--direct", "-help"}, Kind::Help, "", ""}),
    caseName);

TEST(ParseCases, ReadAsTheirCommandLine) {
  // The same command line as the table's case16, checked for its printed form and its test name.
  ParseCase c{{"--yes", "-y=false"}, Kind::Run, "", "gui", false};
  EXPECT_EQ(::testing::PrintToString(c), "args { \"--yes\", \"-y=false\" }");
  EXPECT_EQ(caseName(::testing::TestParamInfo<ParseCase>(c, 16)), "case16_yes_y_false");
}

// "--gui" then "--web" leaves only ForceWeb set, yet "-terminal -direct" leaves both ForceTerm and
// ForceDirect set. "--web=false" clears ForceWeb without touching the ForceGUI set by --gui.
TEST(ParseArgs, ForceFieldsFollowTheirFlags) {
  struct {
    Args args;
    bool gui, web, term, direct, skipDocker, noLaunch;
  } cases[] = {
      {{}, false, false, false, false, false, false},
      {{"--gui"}, true, false, false, false, false, false},
      {{"--gui", "--web"}, false, true, false, false, false, false},
      {{"--web", "--gui", "--web=false"}, true, false, false, false, false, false},
      {{"-terminal", "-direct", "-skip-docker", "-no-launch"}, false, false, true, true, true, true},
  };
  for (const auto& c : cases) {
    ParseResult r = ParseArgs(c.args);
    ASSERT_EQ(r.kind, Kind::Run);
    EXPECT_EQ(r.opts.ForceGUI, c.gui) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.opts.ForceWeb, c.web) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.opts.ForceTerm, c.term) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.opts.ForceDirect, c.direct) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.opts.SkipDocker, c.skipDocker) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.opts.NoLaunch, c.noLaunch) << ::testing::PrintToString(c.args);
  }
}

TEST(CliPackageSpec, TrimsAndDefaultsToLatest) {
  struct {
    std::string version, spec;
  } cases[] = {
      {"latest", "@lumo-erp/cli@latest"},
      {"  latest \t", "@lumo-erp/cli@latest"},
      {"", "@lumo-erp/cli@latest"},
      {"   ", "@lumo-erp/cli@latest"},
      {"LATEST", "@lumo-erp/cli@LATEST"},
      {"next", "@lumo-erp/cli@next"},
      {" 1.2.3 ", "@lumo-erp/cli@1.2.3"},
  };
  for (const auto& c : cases) {
    Options o;
    o.CLIVersion = c.version;
    EXPECT_EQ(o.cliPackageSpec(), c.spec) << "version [" << c.version << "]";
  }
}

// Each force flag added here overrides those set before it, in the order gui, web, terminal,
// direct, so direct ranks highest. Yes does not beat ForceGUI, although Yes alone resolves to
// direct in the table.
TEST(ResolveMode, FirstRuleWins) {
  Options o;
  o.Yes = true;
  o.ForceGUI = true;
  EXPECT_EQ(ResolveMode(o), "gui");
  o.ForceWeb = true;
  EXPECT_EQ(ResolveMode(o), "web");
  o.ForceTerm = true;
  EXPECT_EQ(ResolveMode(o), "terminal");
  o.ForceDirect = true;
  EXPECT_EQ(ResolveMode(o), "direct");
}

// Compared byte for byte, so any change in wording, spacing or the tab before each flag's help
// line must be made here too.
const char kUsage[] =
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
    "Flags:\n"
    "  -direct\n"
    "    \tnon-interactive install\n"
    "  -gui\n"
    "    \tnative desktop installer window (default)\n"
    "  -no-launch\n"
    "    \tdo not launch lumo-erp after install\n"
    "  -skip-docker\n"
    "    \tskip Docker install\n"
    "  -terminal\n"
    "    \tinteractive terminal wizard\n"
    "  -version string\n"
    "    \tnpm tag/version for @lumo-erp/cli (default \"latest\")\n"
    "  -web\n"
    "    \tbrowser-based installer (localhost web UI)\n"
    "  -y\talias for --yes\n"
    "  -yes\n"
    "    \tauto-accept prompts; alone implies --direct\n";

TEST(Usage, IsByteExact) { EXPECT_EQ(UsageText(), kUsage); }

// The executable's own exits: help, bad command line, a front-end error.
TEST(Executable, ExitsAsTheCommandLineSays) {
  // Runs the built executable. Help goes to standard error with status 0. A bad command line
  // prints its message and then the usage to standard error, with status 2. Standard output stays
  // empty in every case.
  struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-h"}, 0, kUsage},
      {{"--help=x"}, 0, kUsage},
      {{"--bogus"}, 2, std::string("flag provided but not defined: -bogus\n") + kUsage},
      {{"--version"}, 2, std::string("flag needs an argument: -version\n") + kUsage},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {testsupport::InstallerExe()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testsupport::ProcessResult r = testsupport::RunProgram(argv);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

}  // namespace
}  // namespace installer
