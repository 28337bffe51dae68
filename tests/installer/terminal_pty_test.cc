// The terminal wizard on a real pseudo-terminal: menu keys, Ctrl-C, and the terminal left sane.
#include <unistd.h>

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

}  // namespace
