// The terminal wizard on a real pseudo-terminal: menu keys, Ctrl-C, and the terminal left sane.
#include <termios.h>
#include <unistd.h>

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "machine.h"
#include "tests/support/ptyrun.h"

namespace {

using testsupport::Machine;
using testsupport::Pty;
using ::testing::HasSubstr;

// Runs the installer with the machine's environment in the pty's child.
testsupport::ChildFn installer(const Machine& m, const std::vector<std::string>& args) {
  std::vector<std::string> argv = m.argv(args);
  std::vector<std::string> env = testsupport::MergedEnv(m.env());
  return [argv, env]() -> std::string {
    testsupport::ExecWith(argv, env);
    return "exec failed";
  };
}

// Answers the wizard's menus in order: waits for a title after the last one, then sends keys.
class Answerer {
 public:
  explicit Answerer(Pty& pty) : pty_(pty) {}
  void operator()(const std::string& title, const std::string& keys) {
    ASSERT_TRUE(pty_.WaitFor(title, at_)) << title << "\n" << pty_.Output();
    at_ = pty_.Output().find(title, at_) + title.size();
    pty_.Send(keys);
  }

 private:
  Pty& pty_;
  size_t at_ = 0;
};

void readyMachine(Machine& m) {
  m.bin().Add("node", "echo v20.11.1");
  m.FakeNpmInstallingCLI();
}

TEST(TerminalWizardPty, LeavingTheFirstMenuCancelsAndRestoresTheTerminal) {
  for (const std::string key : {"\x1b", "q", "Q", "\x03"}) {
    Machine m;
    readyMachine(m);
    Pty pty(installer(m, {"--terminal"}));
    ASSERT_TRUE(pty.WaitFor("Continue?")) << pty.Output();
    ASSERT_TRUE(pty.WaitFor("Quit")) << pty.Output();
    pty.Send(key);
    EXPECT_EQ(pty.Wait(), 1) << pty.Output();
    EXPECT_THAT(pty.Output(), HasSubstr("Error: cancelled\r\n"));
    EXPECT_TRUE(testsupport::SameMode(pty.InitialMode(), pty.Mode()));
  }
}

TEST(TerminalWizardPty, CtrlCInAPauseGoesOnAndTheLaunchMenuEndsOrCancels) {
  struct {
    std::string launchKey;
    int status;
    std::string shown, notShown;
  } cases[] = {
      {"\x1b", 0, "\x1b[32m✓\x1b[0m Install complete.\r\n", "Error:"},
      {"\x03", 1, "Error: cancelled\r\n", "Install complete."},
  };
  for (const auto& c : cases) {
    Machine m;
    readyMachine(m);
    Pty pty(installer(m, {"--terminal", "--skip-docker"}));
    Answerer answer(pty);
    answer("Continue?", "\r");
    answer("Ready?", "\r");
    answer("Next", "\x03");  // the Node.js pause: Ctrl-C goes on
    answer("Install CLI?", "\r");
    answer("Exit without launch", c.launchKey);
    EXPECT_EQ(pty.Wait(), c.status) << pty.Output();
    EXPECT_THAT(pty.Output(), HasSubstr("Skipping Docker (--skip-docker)"));
    EXPECT_THAT(pty.Output(), HasSubstr(c.shown));
    EXPECT_THAT(pty.Output(), ::testing::Not(HasSubstr(c.notShown)));
    EXPECT_THAT(pty.Output(), ::testing::Not(HasSubstr("fake-cli")));
    EXPECT_TRUE(testsupport::SameMode(pty.InitialMode(), pty.Mode()));
  }
}

TEST(TerminalWizardPty, ArrowDownAndEnterSkipsDocker) {
  Machine m;
  readyMachine(m);
  Pty pty(installer(m, {"--terminal", "--no-launch"}));
  Answerer answer(pty);
  answer("Continue?", "\r");
  answer("Ready?", "\r");
  answer("Next", "\r");
  answer("Skip", "\x1b[B");
  pty.Send("\r");
  answer("Install CLI?", "\r");
  EXPECT_EQ(pty.Wait(), 0) << pty.Output();
  EXPECT_THAT(pty.Output(), HasSubstr("skipped by user"));
}

TEST(TerminalWizardPty, LeavingTheDockerMenuCancelsAndInstallsNothing) {
  for (const std::string key : {"\x1b", "q", "\x03"}) {
    Machine m;
    readyMachine(m);  // no docker on PATH: the Docker menu opens
    Pty pty(installer(m, {"--terminal"}));
    Answerer answer(pty);
    answer("Continue?", "\r");
    answer("Ready?", "\r");
    answer("Next", "\r");
    answer("Skip", key);
    EXPECT_EQ(pty.Wait(), 1) << pty.Output();
    EXPECT_THAT(pty.Output(), HasSubstr("Error: cancelled\r\n"));
    EXPECT_THAT(pty.Output(), ::testing::Not(HasSubstr("Step 5 of 6")));
    for (const auto& call : m.bin().Calls()) EXPECT_EQ(call.rfind("node", 0), 0u) << call;  // only the probes
    EXPECT_TRUE(testsupport::SameMode(pty.InitialMode(), pty.Mode()));
  }
}

// Ctrl+Z in a menu, under an interactive dash (which leaves the terminal's mode as the job left
// it): the job stops and dash reports it, runs what is typed, and fg brings the same menu back.
// The installer runs under a wrapper shell of the same job; dash sees the job stopped only when
// the wrapper stops too, as it does when the terminal's own Ctrl+Z signals the whole group.
TEST(TerminalWizardPty, CtrlZStopsTheJobAndFgBringsTheSameMenuBack) {
  const std::string dash = "/bin/dash";
  if (::access(dash.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << dash;
  Machine m;
  readyMachine(m);
  std::map<std::string, std::string> env = m.env();
  env["PS1"] = "shell$ ";
  env["ENV"] = "";
  const std::vector<std::string> shellEnv = testsupport::MergedEnv(env);
  Pty pty([&dash, &shellEnv]() -> std::string {
    testsupport::ExecWith({dash, "-i"}, shellEnv);
    return "exec failed";
  });
  ASSERT_TRUE(pty.WaitFor("shell$ ")) << pty.Output();
  const struct termios shellMode = pty.Mode();
  pty.Type(dash + " -c '\"$0\" --terminal --no-launch; echo wizard-ended-$?' '" + testsupport::InstallerExe() + "'\n");
  auto line = [](const std::string& text) { return "\x1b[2K\r" + text + "\r\n"; };
  const std::string menu = line("") + line("Continue?:") + line("\t\x1b[36m❯ Continue\x1b[0m") + line("\t  Quit") +
                           line("\t\x1b[90m↑↓ move · Enter confirm · Esc cancel\x1b[0m");
  ASSERT_TRUE(pty.WaitFor(menu)) << pty.Output();

  size_t from = pty.Output().size();
  pty.Send("\x1a");
  ASSERT_TRUE(pty.WaitFor("Stopped", from)) << pty.Output().substr(from);
  ASSERT_TRUE(pty.WaitFor("shell$ ", from)) << pty.Output().substr(from);
  EXPECT_TRUE(testsupport::SameMode(pty.Mode(), shellMode)) << "the mode the wizard found, while stopped";
  pty.Type("echo marker-$((6*7))\n");
  ASSERT_TRUE(pty.WaitFor("marker-42\r\n", from)) << pty.Output().substr(from);

  from = pty.Output().size();
  pty.Type("fg\n");
  ASSERT_TRUE(pty.WaitFor(menu, from)) << pty.Output().substr(from);
  EXPECT_FALSE(pty.Mode().c_lflag & (ICANON | ECHO | ISIG)) << "raw again";
  pty.Send("\x1b[B\r");  // Quit
  ASSERT_TRUE(pty.WaitFor("wizard-ended-1", from)) << pty.Output().substr(from);
  EXPECT_THAT(pty.Output(), HasSubstr("\x1b[36mContinue?:\x1b[0m \x1b[90mQuit\x1b[0m\r\n"));
  EXPECT_THAT(pty.Output(), HasSubstr("Error: cancelled\r\n"));
  EXPECT_THAT(pty.Output(), ::testing::Not(HasSubstr("Step 2 of 6"))) << "nothing typed for the shell reached the menu";
  pty.Type("exit\n");
  EXPECT_EQ(pty.Wait(), 0) << pty.Output();
}

}  // namespace
