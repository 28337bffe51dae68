// The direct run, end to end through the real executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "cli/setup/detect.h"
#include "fixture_server.h"
#include "machine.h"
#include "ptyrun.h"

namespace {

using testsupport::Machine;
using ::testing::HasSubstr;

// The box-drawing top-left corner starts the summary table, so counting it tells how many tables
// were printed.
const char kTableTop[] = "┌";

// Real node and npm install a local package through a "file:" spec; with Docker skipped and launch
// off, two steps run. The escapes are ANSI colours (90 grey, 36 cyan, 32 green, 0 reset), so the
// colouring of the skipped, installed and final lines is checked too. The size check requires
// "Install complete." in the last 30 bytes.
TEST(DirectRun, InstallsTheRealPackageWithRealNpmAndStops) {
  Machine m;
  m.RealNodeAndNpm();
  auto r = m.Run({"--direct", "--skip-docker", "--no-launch", "--version", "file:" + m.fixturePackage()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string spec = "@lumo-erp/cli@file:" + m.fixturePackage();
  EXPECT_THAT(r.out, HasSubstr("  Virel ERP Installer"));
  EXPECT_THAT(r.out, HasSubstr("\x1b[90mMode: direct (non-interactive)\x1b[0m\n\n"));
  EXPECT_THAT(r.out, HasSubstr("[1/2] Checking Node.js…\n"));
  EXPECT_THAT(r.out, HasSubstr("[2/2] Installing " + spec + "…\n"));
  EXPECT_THAT(r.out, HasSubstr("\x1b[90mskipped\x1b[0m"));
  EXPECT_THAT(r.out, HasSubstr("--skip-docker"));
  EXPECT_THAT(r.out, HasSubstr("\x1b[36minstalled\x1b[0m"));
  EXPECT_TRUE(r.out.size() > 30 && r.out.substr(r.out.size() - 30).find("Install complete.\n") != std::string::npos)
      << r.out;
  EXPECT_THAT(r.out, HasSubstr("\x1b[32m✓\x1b[0m Install complete.\n"));
  EXPECT_EQ(r.err, "");
}

// Without --no-launch the installer runs the installed CLI and exits with its status, here 5 from
// LUMO_FIXTURE_EXIT. No extra arguments become "help", and a leading "--" is dropped. An argument
// with a space, or an empty one, reaches the CLI unchanged.
TEST(DirectRun, HandsOverToTheInstalledCLIWithItsArguments) {
  struct {
    std::vector<std::string> extra;
    std::string printed;  // the list on the launch line
    std::string argv;     // what the CLI received
  } cases[] = {
      {{}, "[help]", "[\"help\"]"},
      {{"--", "run", "dev"}, "[run dev]", "[\"run\",\"dev\"]"},
      {{"run", "a b", ""}, "[run a b ]", "[\"run\",\"a b\",\"\"]"},
  };
  for (const auto& c : cases) {
    Machine m;
    m.RealNodeAndNpm();
    m.extraEnv["LUMO_FIXTURE_EXIT"] = "5";
    std::vector<std::string> args = {"--direct", "--skip-docker", "--version", "file:" + m.fixturePackage()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = m.Run(args);
    EXPECT_EQ(r.status, 5) << r.out << r.err;  // the CLI's own status
    EXPECT_THAT(r.out, HasSubstr("[3/3] Launching lumo-erp…\n"));
    EXPECT_THAT(r.out, HasSubstr("Launching " + m.npmPrefixBin() + "/lumo-erp " + c.printed + "…\n"));
    EXPECT_THAT(r.out, HasSubstr("fixture-cli argv " + c.argv + "\n"));
  }
}

// The total in "[n/total]" counts only steps that run. --skip-docker drops the Docker check and
// --no-launch drops the launch, so the total goes from 4 down to 2 and later steps renumber.
TEST(DirectRun, NumbersOnlyTheStepsThatRun) {
  struct {
    std::vector<std::string> flags;
    std::vector<std::string> lines;
  } cases[] = {
      {{}, {"[1/4] Checking Node.js…", "[2/4] Checking Docker…", "[3/4] Installing @lumo-erp/cli@latest…",
            "[4/4] Launching lumo-erp…"}},
      {{"--skip-docker"}, {"[1/3] Checking Node.js…", "[2/3] Installing @lumo-erp/cli@latest…",
                           "[3/3] Launching lumo-erp…"}},
      {{"--no-launch"}, {"[1/3] Checking Node.js…", "[2/3] Checking Docker…",
                         "[3/3] Installing @lumo-erp/cli@latest…"}},
      {{"--skip-docker", "--no-launch"}, {"[1/2] Checking Node.js…", "[2/2] Installing @lumo-erp/cli@latest…"}},
  };
  for (const auto& c : cases) {
    Machine m;
    m.bin().Add("node", "echo v20.11.1");
    m.bin().Add("docker", "exit 0");  // a working Docker: nothing to install
    m.FakeNpmInstallingCLI();
    std::vector<std::string> args = {"--direct"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = m.Run(args);
    std::vector<std::string> numbered;
    for (const auto& line : testsupport::Lines(r.out)) {
      // A numbered line starts with "[" and has "/" at index 2, the single-digit form "[n/m]".
      if (line.rfind("[", 0) == 0 && line.find("/") == 2) numbered.push_back(line);
    }
    EXPECT_EQ(numbered, c.lines) << r.out;
    bool launches = std::find(c.flags.begin(), c.flags.end(), "--no-launch") == c.flags.end();
    // The launched fake CLI is expected to end the run with 7; without a launch the status is 0.
    EXPECT_EQ(r.status, launches ? 7 : 0) << r.out << r.err;
    if (launches) {
      EXPECT_THAT(r.out, HasSubstr("fake-cli help\n"));
    }
  }
}

// Each case breaks one step: the node case supplies no node, the docker case no docker, and the
// cli case makes npm and the sudo retry both fail. The run must exit 1 with stderr starting with
// that step's error. It must also print one table with one more row per step reached, and never
// print "Install complete.".
TEST(DirectRun, StopsAtTheFirstFailureWithItsTableAndError) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::function<void(Machine&)> setup;
    std::string errPrefix;
    int tableRows;
  };
  std::vector<Case> cases = {
      {"node", {"--skip-docker"}, [](Machine& m) { m.FakeNpmInstallingCLI(); }, "Error: Node.js: ", 1},
      {"docker", {},
       [](Machine& m) {
         m.bin().Add("node", "echo v20.11.1");
         m.FakeNpmInstallingCLI();
       },
       "Error: Docker ", 2},
      {"cli", {"--skip-docker"},
       [](Machine& m) {
         m.bin().Add("node", "echo v20.11.1");
         m.bin().Add("npm", "exit 1");
         m.bin().Add("sudo", "exit 1");
       },
       "Error: CLI: exit status 1\n", 3},
      {"no npm", {"--skip-docker"}, [](Machine& m) { m.bin().Add("node", "echo v20.11.1"); },
       "Error: CLI: exec: \"npm\": executable file not found in $PATH\n", 3},
  };
  for (auto& c : cases) {
    Machine m;
    c.setup(m);
    std::vector<std::string> args = {"--direct"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = m.Run(args);
    EXPECT_EQ(r.status, 1) << c.name << r.out << r.err;
    EXPECT_EQ(r.err.rfind(c.errPrefix, 0), 0u) << c.name << ": " << r.err;
    // One table: top border, header, separator, the rows, bottom border.
    size_t top = r.out.find(kTableTop);
    ASSERT_NE(top, std::string::npos) << c.name << r.out;
    // Searching past the first corner must find nothing, so a failure prints one table, not one
    // per step.
    EXPECT_EQ(r.out.find(kTableTop, top + 1), std::string::npos) << c.name;
    EXPECT_EQ(testsupport::Lines(r.out.substr(top)).size(), static_cast<size_t>(4 + c.tableRows + 1)) << c.name << r.out;
    EXPECT_EQ(r.out.find("Install complete."), std::string::npos) << c.name;
    // When Node.js fails, later steps never start: no "[2/3]" line and no npm call.
    if (c.name == "node") {  // Docker and the CLI are not touched
      EXPECT_THAT(r.out, HasSubstr("[1/3] Checking Node.js…\n"));
      EXPECT_EQ(r.out.find("[2/3]"), std::string::npos) << r.out;
      for (const auto& call : m.bin().Calls()) EXPECT_EQ(call.rfind("npm", 0), std::string::npos) << call;
    }
  }
}

// Node.js step failures that must stop the run: a copy into /usr/local that fails, and a TMPDIR
// that other users can write to (then nothing is downloaded and sudo never runs).
TEST(DirectRun, AFailedCopyOrAnUnsafeTmpdirStopsTheRun) {
  // The fixture publishes a linux-x64 release, so only such a host downloads it.
  // LUMO_TEST_NODE_DIST_URL points the installer at the local server. tar and xz link to the real
  // programs so unpacking works.
  setup::Platform p = setup::DetectPlatform();
  if (p.GOOS != "linux" || p.GOARCH != "amd64") GTEST_SKIP() << "needs a linux amd64 host";
  const std::string version = "v22.11.0";
  testsupport::FixtureServer host;
  testsupport::PublishLinuxNodeRelease(host, version);
  // In the first pass the fake sudo takes the copy script from its third argument. It rewrites
  // /usr/local/ to /dev/null/ and runs the script, so cp fails and the step reports exit status 1.
  for (bool unsafeTmpdir : {false, true}) {
    Machine m;
    m.extraEnv["LUMO_TEST_NODE_DIST_URL"] = host.url();
    m.bin().Link("tar", "/usr/bin/tar");
    m.bin().Link("xz", "/usr/bin/xz");
    m.FakeNpmInstallingCLI();
    // The real copy script, aimed at a target that is no folder: cp fails.
    m.bin().Add("sudo", "script=$(printf '%s' \"$3\" | /usr/bin/sed 's#/usr/local/#/dev/null/#')\n"
                        "PATH=/usr/bin:/bin /bin/bash -c \"$script\"");
    std::string want = "Error: Node.js: exit status 1\n";
    if (unsafeTmpdir) {
      std::string open = m.dir() + "/open";
      // mkdir's mode is reduced by the umask, so chmod then sets 0777 to make the folder writable
      // by everyone.
      ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
      m.extraEnv["TMPDIR"] = open;
      // With such a TMPDIR the step refuses before any download, so sudo is never called.
      want = "Error: Node.js: TMPDIR " + open + " is writable by other users\n";
    }
    auto r = m.Run({"--direct", "--skip-docker", "--no-launch"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Compares from "Error: " on, so any text before the error is allowed.
    EXPECT_EQ(r.err.substr(r.err.find("Error: ")), want);
    EXPECT_EQ(r.out.find("Install complete."), std::string::npos) << r.out;
    EXPECT_THAT(r.out, HasSubstr("\x1b[31mfail\x1b[0m"));
    int sudoCalls = 0;
    // One sudo call in the first pass is the copy into /usr/local.
    for (const auto& call : m.bin().Calls()) sudoCalls += call.rfind("sudo", 0) == 0;
    EXPECT_EQ(sudoCalls, unsafeTmpdir ? 0 : 1);
  }
}

// The fake npm fails with 243 the first time and leaves a marker, so the sudo retry succeeds. The
// calls show sudo gets npm's full looked-up path, and only one retry is made. The last entry is
// the npm that the fake sudo execs.
TEST(DirectRun, RetriesTheNpmInstallOnceThroughSudo) {
  Machine m;
  m.bin().Add("node", "echo v20.11.1");
  // npm fails the first time and succeeds when sudo runs it again.
  m.bin().Add("npm", "if [ -e '" + m.dir() + "/tried' ]; then exit 0; fi; : > '" + m.dir() + "/tried'; exit 243");
  m.bin().Add("sudo", "exec \"$@\"");
  auto r = m.Run({"--direct", "--skip-docker", "--no-launch"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Installing @lumo-erp/cli@latest…\nRetrying with sudo…\n"));
  std::vector<std::string> npmCalls;
  for (const auto& call : m.bin().Calls())
    if (call.rfind("node", 0) != 0) npmCalls.push_back(call);
  EXPECT_EQ(npmCalls, (std::vector<std::string>{
                          "npm install -g @lumo-erp/cli@latest",
                          "sudo " + m.bin().path("npm") + " install -g @lumo-erp/cli@latest",
                          "npm install -g @lumo-erp/cli@latest",
                      }));
}

// Ignored signals stay ignored across exec, so the installer starts with SIGCHLD and SIGHUP
// ignored. With SIGCHLD ignored, a child's exit status can be lost to automatic reaping. The test
// checks that a failing npm still ends the run with 1 after the sudo retry, with no "installed"
// row.
TEST(DirectRun, UnderAParentThatIgnoresSIGCHLDAndSIGHUPFailuresStayFailures) {
  Machine m;
  m.bin().Add("node", "echo v20.11.1");
  // npm fails every time and notes the signals it was given as ignored.
  m.bin().Add("npm", "/bin/grep SigIgn /proc/$$/status >> '" + m.dir() + "/npm-signals'; exit 1");
  m.bin().Add("sudo", "exec \"$@\"");
  std::vector<std::string> env;
  for (const auto& [k, v] : m.env()) env.push_back(k + "=" + v);
  std::vector<std::string> argv = m.argv({"--direct", "--skip-docker", "--no-launch"});
  // A wrapper that ignores both, as some script runners and nohup do, then starts the installer.
  testsupport::ChildResult r = testsupport::RunPiped([&] {
    ::signal(SIGCHLD, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    // ExecWith returns only when exec fails, so the returned string reports that case.
    testsupport::ExecWith(argv, env);
    return std::string("exec failed");
  });
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Retrying with sudo…\n"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Install complete.")));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("\x1b[36minstalled\x1b[0m")));
  // The fake npm appends its SigIgn line on every run, so two lines mean it ran twice, once
  // directly and once through sudo.
  std::vector<std::string> seen = testsupport::Lines(testsupport::ReadFile(m.dir() + "/npm-signals"));
  ASSERT_EQ(seen.size(), 2u);
  for (const std::string& line : seen) {
    // SigIgn is a hexadecimal mask where signal n is bit n-1. With bit SIGHUP-1 set, npm still
    // ignores hang-ups as its parent asked.
    unsigned long long ignored = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    EXPECT_TRUE(ignored & (1ULL << (SIGHUP - 1))) << "npm keeps nohup's protection: " << line;
  }
}

// npm succeeds but puts no lumo-erp on PATH, so the install completes. The error comes only when
// the launch step looks for the CLI.
TEST(DirectRun, MissingCLIAfterInstallIsFatalAfterTheLaunchLine) {
  Machine m;
  m.bin().Add("node", "echo v20.11.1");
  m.bin().Add("npm", "exit 0");
  auto r = m.Run({"--direct", "--skip-docker"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Install complete.\n[3/3] Launching lumo-erp…\n"));
  EXPECT_EQ(r.err, "Error: lumo-erp not found on PATH after install; open a new shell or add npm global bin to PATH\n");
}

// With --no-launch the same empty install succeeds, because the CLI is never looked up.
TEST(DirectRun, NoLaunchNeverLooksForTheCLI) {
  Machine m;
  m.bin().Add("node", "echo v20.11.1");
  m.bin().Add("npm", "exit 0");  // installs nothing on PATH
  auto r = m.Run({"--direct", "--skip-docker", "--no-launch"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, ::testing::EndsWith("\x1b[32m✓\x1b[0m Install complete.\n"));
}

}  // namespace
