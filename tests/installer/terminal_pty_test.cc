// The terminal wizard on a real pseudo-terminal: menu keys, Ctrl-C, and the terminal left sane.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "machine.h"
#include "tests/support/ptyrun.h"

extern char** environ;

namespace {

using testsupport::Machine;
using testsupport::Pty;
using ::testing::HasSubstr;

// Runs the installer with the machine's environment in the pty's child.
testsupport::ChildFn installer(const Machine& m, const std::vector<std::string>& args) {
  std::vector<std::string> argv = m.argv(args);
  std::map<std::string, std::string> env = m.env();
  return [argv, env]() -> std::string {
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!env.count(kv.substr(0, kv.find('=')))) envStore.push_back(kv);
    }
    for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
    std::vector<char*> envp, cargv;
    for (auto& s : envStore) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> a = argv;
    for (auto& s : a) cargv.push_back(s.data());
    cargv.push_back(nullptr);
    ::execve(cargv[0], cargv.data(), envp.data());
    return "exec failed";
  };
}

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

TEST(TerminalWizardPty, CtrlCInAPauseGoesOnAndEscInTheLaunchMenuEnds) {
  Machine m;
  readyMachine(m);
  Pty pty(installer(m, {"--terminal", "--skip-docker"}));
  size_t at = 0;
  auto answer = [&](const std::string& title, const std::string& key) {
    ASSERT_TRUE(pty.WaitFor(title, at)) << title << "\n" << pty.Output();
    at = pty.Output().find(title, at) + title.size();
    pty.Send(key);
  };
  answer("Continue?", "\r");
  answer("Ready?", "\r");
  answer("Next", "\x03");  // the Node.js pause: Ctrl-C goes on
  answer("Install CLI?", "\r");
  answer("Launch CLI now?", "\x1b");
  EXPECT_EQ(pty.Wait(), 0) << pty.Output();
  EXPECT_THAT(pty.Output(), HasSubstr("Skipping Docker (--skip-docker)"));
  EXPECT_THAT(pty.Output(), HasSubstr("\x1b[32m✓\x1b[0m Install complete.\r\n"));
  EXPECT_THAT(pty.Output(), ::testing::Not(HasSubstr("fake-cli")));
  EXPECT_TRUE(testsupport::SameMode(pty.InitialMode(), pty.Mode()));
}

TEST(TerminalWizardPty, ArrowDownAndEnterSkipsDocker) {
  Machine m;
  readyMachine(m);
  Pty pty(installer(m, {"--terminal", "--no-launch"}));
  size_t at = 0;
  auto answer = [&](const std::string& title, const std::string& keys) {
    ASSERT_TRUE(pty.WaitFor(title, at)) << title << "\n" << pty.Output();
    at = pty.Output().find(title, at) + title.size();
    pty.Send(keys);
  };
  answer("Continue?", "\r");
  answer("Ready?", "\r");
  answer("Next", "\r");
  answer("Skip", "\x1b[B");
  pty.Send("\r");
  answer("Install CLI?", "\r");
  EXPECT_EQ(pty.Wait(), 0) << pty.Output();
  EXPECT_THAT(pty.Output(), HasSubstr("skipped by user"));
}

}  // namespace
