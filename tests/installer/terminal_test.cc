// The terminal wizard, end to end through the real executable, answered over pipes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/setup/detect.h"
#include "fixture_server.h"
#include "machine.h"

namespace {

using testsupport::Machine;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kOrange = "\x1b[38;2;255;140;0m";

// A Node.js that is recent enough and an npm that installs a CLI printing its arguments.
void readyMachine(Machine& m) {
  m.bin().Add("node", "echo v20.11.1");
  m.FakeNpmInstallingCLI();
}

// With --yes every menu takes its default, so the run must reach the launch without printing any
// "Select [" prompt; the launched CLI's arguments come from after "--".
TEST(TerminalWizard, YesRunsEveryScreenWithoutAMenuToTheLaunch) {
  Machine m;
  readyMachine(m);
  // --skip-docker keeps the Docker screen from probing or installing, and "run dev" after "--" is
  // handed to the CLI at launch, which the fake echoes back as "fake-cli run dev".
  auto r = m.Run({"--terminal", "--yes", "--skip-docker", "--", "run", "dev"});
  EXPECT_EQ(r.status, 7) << r.out << r.err;  // the CLI's own status
  for (const char* header : {"Step 1 of 6 — Welcome", "Step 2 of 6 — Environment", "Step 3 of 6 — Node.js",
                             "Step 4 of 6 — Docker Desktop", "Step 5 of 6 — Install @lumo-erp/cli",
                             "Step 6 of 6 — Finish"})
    EXPECT_THAT(r.out, HasSubstr(header));
  // Node.js already fine: straight on to the Docker header, no pause.
  EXPECT_THAT(r.out, HasSubstr("Node.js looks OK: v20.11.1\n[=============·······]  Step 4 of 6 — Docker Desktop\n\n"
                               "Skipping Docker (--skip-docker)\n"));
  // The package line names the latest tag when no version is chosen.
  EXPECT_THAT(r.out, HasSubstr("Package: @lumo-erp/cli@latest\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Select [")));
  EXPECT_THAT(r.out, HasSubstr("fake-cli run dev\n"));
}

TEST(TerminalWizard, YesInstallsNodeAndDockerWithoutAMenuThenLaunches) {
  // Both installs go through Debian-style paths (a .deb download and apt-get), so any other host
  // or architecture skips rather than fails.
  setup::Platform p = setup::DetectPlatform();
  if (p.GOARCH != "amd64" || setup::linuxPackageFamily(p) != "deb") GTEST_SKIP() << "needs a Debian-family amd64 host";
  const std::string version = "v22.11.0";
  testsupport::FixtureServer host;
  testsupport::PublishLinuxNodeRelease(host, version);
  host.Body("/linux/main/amd64/docker-desktop-amd64.deb", 200, "deb");

  Machine m;
  // These variables point the Node.js and Docker downloads at the local fixture server instead of
  // the network.
  m.extraEnv["LUMO_TEST_NODE_DIST_URL"] = host.url();
  m.extraEnv["LUMO_TEST_DOCKER_DOWNLOAD_URL"] = host.url();
  // Real tar and xz are linked in so the published Node.js release can actually be unpacked.
  m.bin().Link("tar", "/usr/bin/tar");
  m.bin().Link("xz", "/usr/bin/xz");
  m.FakeNpmInstallingCLI();
  // Node.js appears on PATH once sudo has copied the release.
  m.bin().Add("node-later", "echo " + version);
  // The fake sudo only acts for "sudo bash …" (the copy of the release), linking node to
  // node-later so the next version probe succeeds; every other sudo call, such as apt-get, does
  // nothing and exits 0.
  m.bin().Add("sudo", "if [ \"$1\" = bash ]; then /bin/ln -s '" + m.bin().path("node-later") + "' '" +
                          m.bin().path("node") + "'; fi");
  // No arguments after "--", so the launch runs the CLI with "help".
  auto r = m.Run({"--terminal", "--yes"});
  ASSERT_EQ(r.status, 7) << r.out << r.err;  // the CLI's own status
  EXPECT_THAT(r.out, Not(HasSubstr("Select [")));
  EXPECT_THAT(r.out, Not(HasSubstr("❯")));
  // In this order: each header, each install's one-row table, the three-row table, the launch.
  std::vector<std::string> order = {
      "Step 1 of 6 — Welcome", "Step 2 of 6 — Environment", "Step 3 of 6 — Node.js",
      "│ Node.js   │ \x1b[36minstalled\x1b[0m │ " + version, "Step 4 of 6 — Docker Desktop",
      "│ Docker Desktop │ \x1b[36minstalled\x1b[0m │", "Step 5 of 6 — Install @lumo-erp/cli",
      "│ @lumo-erp/cli │ \x1b[36minstalled\x1b[0m │ @lumo-erp/cli@latest", "Step 6 of 6 — Finish",
      "│ Node.js        │ \x1b[36minstalled\x1b[0m │", "│ Docker Desktop │ \x1b[36minstalled\x1b[0m │",
      "│ @lumo-erp/cli  │ \x1b[36minstalled\x1b[0m │", "Launching ", "fake-cli help\n"};
  // A single cursor walks the output: each part is searched for only after the end of the previous
  // match, so a part printed out of order is reported missing.
  size_t at = 0;
  for (const auto& part : order) {
    size_t found = r.out.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing after " << at << ": " << part << "\n" << r.out;
    at = found + part.size();
  }
  // rfind(prefix, 0) == 0 is a prefix test; only the first 20 characters are kept so the temporary
  // paths inside the cp command do not enter the comparison.
  std::vector<std::string> installs;
  for (const auto& call : m.bin().Calls()) {
    if (call.rfind("sudo", 0) == 0 || call.rfind("node-later", 0) == 0) installs.push_back(call.substr(0, 20));
  }
  // One probe after the Node.js install; the Docker screen does not collect the status again.
  EXPECT_EQ(installs, (std::vector<std::string>{"sudo bash -c cp -R '", "node-later -v", "sudo apt-get install"}))
      << r.out;
}

// The short -y behaves like --yes; with --no-launch the wizard exits 0 and prints the run hint
// instead of starting the CLI.
TEST(TerminalWizard, YesWithNoLaunchEndsWithTheRunHint) {
  Machine m;
  readyMachine(m);
  auto r = m.Run({"--terminal", "-y", "--skip-docker", "--no-launch"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("\x1b[32m✓\x1b[0m Install complete. Run: lumo-erp\n"));
  // The Docker row is still shown, marked skipped, because of --skip-docker.
  EXPECT_THAT(r.out, HasSubstr("\x1b[90mskipped\x1b[0m"));
}

// A docker that exits 0 counts as already present, so its screen shows a pause instead of an
// install menu; an empty line picks each menu's default.
TEST(TerminalWizard, PipedInputAnswersEveryMenuThroughTheNumberedList) {
  Machine m;
  readyMachine(m);
  m.bin().Add("docker", "exit 0");
  auto s = m.Start({"--terminal", "--no-launch"});
  // Continue?, Ready?, the Node.js pause, the Docker pause, Install CLI?
  for (int i = 0; i < 5; ++i) {
    // Waiting for the prompt before each answer keeps an answer from being read by an earlier
    // menu.
    ASSERT_TRUE(s->WaitFor("Select [")) << "menu " << i << "\n" << s->out();
    s->Send("\n");
  }
  EXPECT_EQ(s->Wait(), 0) << s->out() << s->err();
  EXPECT_THAT(s->out(), HasSubstr("Docker Desktop looks OK: "));
  EXPECT_THAT(s->out(), HasSubstr("Install complete. Run: lumo-erp\n"));
}

// Without Node.js the wizard has three two-option menus (Continue?, Ready?, the Node.js install),
// and 2 is Quit in each.
TEST(TerminalWizard, QuitInADecisionMenuCancels) {
  // Quit at each decision menu in turn; earlier menus are answered with their first option.
  for (int quitAt = 0; quitAt < 3; ++quitAt) {
    // A fresh machine per round keeps one round's installs and calls out of the next.
    Machine m;
    m.FakeNpmInstallingCLI();  // no Node.js: the Node.js screen asks
    auto s = m.Start({"--terminal", "--skip-docker"});
    for (int i = 0; i <= quitAt; ++i) {
      ASSERT_TRUE(s->WaitFor("Select [1-2] [1]: ")) << s->out();
      s->Send(i == quitAt ? "2\n" : "1\n");
    }
    EXPECT_EQ(s->Wait(), 1) << quitAt;
    // A cancel exits 1 with exactly this line on stderr and nothing else there.
    EXPECT_EQ(s->err(), "Error: cancelled\n") << quitAt;
  }
}

TEST(TerminalWizard, QuitAtInstallCLICancelsBeforeNpm) {
  Machine m;
  readyMachine(m);
  auto s = m.Start({"--terminal", "--skip-docker"});
  for (int i = 0; i < 3; ++i) {  // Continue?, Ready?, Node.js pause
    ASSERT_TRUE(s->WaitFor("Select [")) << s->out();
    s->Send("\n");
  }
  // The full menu text is matched so that option 2 is known to be Quit before it is sent.
  ASSERT_TRUE(s->WaitFor("Install CLI?:\n  1) Install @lumo-erp/cli@latest\n  2) Quit\nSelect [1-2] [1]: ")) << s->out();
  s->Send("2\n");
  EXPECT_EQ(s->Wait(), 1) << s->out();
  EXPECT_EQ(s->err(), "Error: cancelled\n");
  // No recorded call may start with npm, showing the cancel came before any install attempt.
  for (const auto& call : m.bin().Calls()) EXPECT_EQ(call.rfind("npm", 0), std::string::npos) << call;
}

// With Docker missing its menu has three options: 2 skips and carries on to Install CLI?, 3 quits
// with status 1.
TEST(TerminalWizard, DockerMenuSkipRecordsTheRowAndQuitCancels) {
  struct {
    std::string answer;
    int status;
    std::string expect;
  } cases[] = {
      {"2\n", 0, "skipped by user"},
      {"3\n", 1, "Error: cancelled\n"},
  };
  for (const auto& c : cases) {
    Machine m;
    readyMachine(m);  // no docker on PATH: Docker needs an install
    auto s = m.Start({"--terminal", "--no-launch"});
    for (int i = 0; i < 3; ++i) {  // Continue?, Ready?, Node.js pause
      ASSERT_TRUE(s->WaitFor("Select [")) << s->out();
      s->Send("\n");
    }
    ASSERT_TRUE(s->WaitFor("Select [1-3] [1]: ")) << s->out();
    s->Send(c.answer);
    if (c.status == 0) {
      // Only the skip path reaches the Install CLI? menu, which needs an answer before the run can
      // finish.
      ASSERT_TRUE(s->WaitFor("Select [")) << s->out();  // Install CLI?
      s->Send("\n");
    }
    EXPECT_EQ(s->Wait(), c.status) << s->out() << s->err();
    EXPECT_THAT(s->out() + s->err(), HasSubstr(c.expect));
    // Neither answer may reach an install, so no call may contain sudo.
    for (const auto& call : m.bin().Calls()) EXPECT_EQ(call.find("sudo"), std::string::npos) << call;
  }
}

// The launch menu's option 2 finishes with status 0, and the completion line then carries no run
// hint.
TEST(TerminalWizard, LaunchMenuExitEndsWithoutLaunching) {
  Machine m;
  readyMachine(m);
  auto s = m.Start({"--terminal", "--skip-docker"});
  for (int i = 0; i < 4; ++i) {  // Continue?, Ready?, Node.js pause, Install CLI?
    ASSERT_TRUE(s->WaitFor("Select [")) << s->out();
    s->Send("\n");
  }
  ASSERT_TRUE(s->WaitFor("Select [1-2] [1]: ")) << s->out();
  s->Send("2\n");
  EXPECT_EQ(s->Wait(), 0) << s->out() << s->err();
  EXPECT_THAT(s->out(), HasSubstr("\x1b[32m✓\x1b[0m Install complete.\n"));
  EXPECT_THAT(s->out(), Not(HasSubstr("fake-cli")));
}

// Each case breaks one install: with no node the failing sudo sinks the Node.js install; with node
// present npm exiting 1 sinks the CLI install.
TEST(TerminalWizard, FailedStepsEndWithTheirOneRowTable) {
  struct {
    std::string name;
    bool node;
    std::string npm;
    std::string errPrefix;
  } cases[] = {
      {"node", false, "exit 0", "Error: Node.js install failed: "},
      {"cli", true, "exit 1", "Error: CLI install failed: exit status 1\n"},
  };
  for (const auto& c : cases) {
    Machine m;
    if (c.node) m.bin().Add("node", "echo v20.11.1");
    m.bin().Add("npm", c.npm);
    m.bin().Add("sudo", "exit 1");
    auto r = m.Run({"--terminal", "--yes", "--skip-docker"});
    EXPECT_EQ(r.status, 1) << c.name;
    // rfind(prefix, 0) == 0 checks that stderr starts with the error prefix; the Node.js message's
    // tail is not fixed.
    EXPECT_EQ(r.err.rfind(c.errPrefix, 0), 0u) << c.name << ": " << r.err;
    EXPECT_THAT(r.out, HasSubstr("\x1b[31mfail\x1b[0m")) << c.name;
    // A failed step ends the run before the Finish screen.
    EXPECT_THAT(r.out, Not(HasSubstr("Finish"))) << c.name;
  }
}

// npm succeeds but places no CLI on PATH, so the check after install fails: the text is printed in
// orange on stdout and repeated as the fatal error on stderr.
TEST(TerminalWizard, MissingCLIIsShownInOrangeThenFatal) {
  Machine m;
  m.bin().Add("node", "echo v20.11.1");
  m.bin().Add("npm", "exit 0");
  auto r = m.Run({"--terminal", "--yes", "--skip-docker"});
  const std::string text = "lumo-erp not found on PATH after install; open a new shell or add npm global bin to PATH";
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr(kOrange + text + "\x1b[0m\n"));
  EXPECT_EQ(r.err, "Error: " + text + "\n");
}

}  // namespace
