// The terminal wizard on a real pseudo-terminal: menu keys, Ctrl-C, stops and resumes under real
// shells, and the terminal left sane.
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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

// A menu stopped and resumed as a job under a real interactive shell. The installer runs under a
// wrapper shell of the same job; the job's shell sees it stopped only when the wrapper stops too,
// as it does when the terminal's own Ctrl+Z, or the terminal refusing a background job, signals
// the whole group. Only the installer's own drawing is matched, never the shell's echo, whose
// line editor (zsh's) writes escape sequences of its own.
struct InteractiveShell {
  std::string name;
  std::vector<std::string> argv;  // started so that no rc file is read
};
void PrintTo(const InteractiveShell& shell, std::ostream* os) { *os << shell.name; }

class ResumeUnderShell : public ::testing::TestWithParam<InteractiveShell> {};

std::string menuLine(const std::string& text) { return "\x1b[2K\r" + text + "\r\n"; }

// The first page with the given option selected, as drawn afresh.
std::string firstPage(bool quitSelected) {
  auto option = [](const std::string& name, bool selected) {
    return menuLine(selected ? "\t\x1b[36m❯ " + name + "\x1b[0m" : "\t  " + name);
  };
  return menuLine("") + menuLine("Continue?:") + option("Continue", !quitSelected) + option("Quit", quitSelected) +
         menuLine("\t\x1b[90m↑↓ move · Enter confirm · Esc cancel\x1b[0m");
}

// The number right after label in the output (the wrapper prints its pid so; the shell's echo
// of the command holds the label followed by "$$").
pid_t pidAfter(const std::string& out, const std::string& label) {
  for (size_t at = out.find(label); at != std::string::npos; at = out.find(label, at + 1)) {
    const char* digits = out.c_str() + at + label.size();
    if (*digits >= '0' && *digits <= '9') return static_cast<pid_t>(std::strtol(digits, nullptr, 10));
  }
  return -1;
}

// Types "jobs" until the shell lists the job as stopped ("Stopped" in bash and dash,
// "suspended" in zsh); false when it does not within the deadline.
bool shellSeesTheJobStopped(Pty& pty) {
  auto deadline = std::chrono::steady_clock::now() + testsupport::kPtyTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    size_t from = pty.Output().size();
    pty.Type("jobs\n");
    if (!pty.WaitFor("shell$ ", from)) return false;
    std::string listed = pty.Output().substr(from);
    if (listed.find("Stopped") != std::string::npos || listed.find("suspended") != std::string::npos) return true;
  }
  return false;
}

struct ResumeRow {
  std::string name;
  bool paste;                      // Down, Ctrl+Z and a command for the shell, in one write
  std::vector<std::string> lines;  // for the shell, the last one "fg"
};

// Moves to Quit, stops the installer's job, types the row's lines to the shell, and checks that
// fg brings the page back drawn, in raw mode, before a key is sent; then Up and Enter choose
// Continue.
void stopAndResume(const InteractiveShell& shell, const ResumeRow& row) {
  Machine m;
  readyMachine(m);
  std::map<std::string, std::string> env = m.env();
  env["PS1"] = "shell$ ";
  env["ENV"] = "";
  env["TERM"] = "xterm";
  const std::vector<std::string> shellEnv = testsupport::MergedEnv(env);
  const std::vector<std::string> argv = shell.argv;
  Pty pty([&argv, &shellEnv]() -> std::string {
    testsupport::ExecWith(argv, shellEnv);
    return "exec failed";
  });
  ASSERT_TRUE(pty.WaitFor("shell$ ")) << pty.Output();
  const struct termios shellMode = pty.Mode();
  pty.Type("/bin/dash -c 'echo wrapper-$$; \"$0\" --terminal --no-launch; echo wizard-ended-$?' '" +
           testsupport::InstallerExe() + "'\n");
  ASSERT_TRUE(pty.WaitFor(firstPage(false))) << pty.Output();
  pid_t wrapper = pidAfter(pty.Output(), "wrapper-");
  ASSERT_GT(wrapper, 0) << pty.Output();
  std::vector<pid_t> children = testsupport::ChildrenOf(wrapper);
  ASSERT_EQ(children.size(), 1u) << "the installer under wrapper " << wrapper;
  const pid_t installer = children[0];

  size_t from = pty.Output().size();
  if (row.paste) {
    pty.Type("\x1b[B\x1a" "echo AHEAD\r");
  } else {
    pty.Send("\x1b[B");
    ASSERT_TRUE(pty.WaitFor("\x1b[5A" + firstPage(true), from)) << testing::PrintToString(pty.Output().substr(from));
    pty.Send("\x1a");
  }
  ASSERT_EQ(pty.WaitStateOf(installer, "T"), 'T') << "not stopped";
  ASSERT_TRUE(pty.WaitFor("shell$ ", from)) << testing::PrintToString(pty.Output().substr(from));
  EXPECT_TRUE(testsupport::SameMode(pty.Mode(), shellMode)) << "the shell's own mode while stopped";
  for (const std::string& line : row.lines) {
    from = pty.Output().size();
    pty.Type(line + "\n");
    if (line == "fg") break;
    ASSERT_TRUE(pty.WaitFor("shell$ ", from)) << line << ": " << testing::PrintToString(pty.Output().substr(from));
    if (line.rfind("echo", 0) == 0) {
      ASSERT_TRUE(pty.WaitFor("marker-42\r\n", from)) << testing::PrintToString(pty.Output().substr(from));
    } else {
      // Continued in the background, it wants its terminal to read a key: it stops again, as
      // other programs do, so the shell's fg continues it.
      EXPECT_EQ(pty.WaitStateOf(installer, "T"), 'T') << line << ": not stopped again";
      // A shell learns of a stop a moment after it happens, and its fg continues only a job it
      // knows stopped: ask until it says so, as a user would have seen it reported.
      EXPECT_TRUE(shellSeesTheJobStopped(pty)) << line << ": " << testing::PrintToString(pty.Output().substr(from));
    }
    EXPECT_EQ(pty.Output().find("Continue?:", from), std::string::npos) << line << ": drawn in the background";
  }
  // Drawn again after fg, with Quit still selected, in raw mode, before any key is sent.
  ASSERT_TRUE(pty.WaitFor(firstPage(true), from)) << testing::PrintToString(pty.Output().substr(from));
  EXPECT_FALSE(pty.Mode().c_lflag & (ICANON | ECHO | ISIG)) << "raw again";
  EXPECT_NE(pty.WaitStateOf(installer, "T", testsupport::Millis(0)), 'T');
  from = pty.Output().size();
  pty.Send("\x1b[A");
  ASSERT_TRUE(pty.WaitFor("\x1b[5A" + firstPage(false), from)) << testing::PrintToString(pty.Output().substr(from));
  pty.Send("\r");
  ASSERT_TRUE(pty.WaitFor("\x1b[36mContinue?:\x1b[0m \x1b[90mContinue\x1b[0m\r\n", from))
      << testing::PrintToString(pty.Output().substr(from));
  ASSERT_TRUE(pty.WaitFor("Ready?", from)) << testing::PrintToString(pty.Output().substr(from));
  pty.Send("q");
  ASSERT_TRUE(pty.WaitFor("wizard-ended-1", from)) << testing::PrintToString(pty.Output().substr(from));
  EXPECT_THAT(pty.Output(), HasSubstr("Error: cancelled\r\n"));
  EXPECT_THAT(pty.Output(), ::testing::Not(HasSubstr("AHEAD"))) << "nothing of the paste reached the shell";
  pty.Type("exit\n");
  EXPECT_EQ(pty.Wait(), 0) << pty.Output();
}

TEST_P(ResumeUnderShell, TheMenuIsDrawnAgainInRawModeBeforeAnyKeyIsRead) {
  const InteractiveShell& shell = GetParam();
  ASSERT_EQ(::access(shell.argv[0].c_str(), X_OK), 0) << shell.argv[0] << " is missing: scripts/deps installs it";
  const ResumeRow rows[] = {
      {"fg", false, {"fg"}},
      {"bg then fg", false, {"bg", "fg"}},
      {"bg, a shell line, fg", false, {"bg", "echo marker-$((6*7))", "fg"}},
      {"kill -CONT then fg", false, {"kill -CONT %1", "fg"}},
      {"a paste that begins with Ctrl+Z, then fg", true, {"echo marker-$((6*7))", "fg"}},
  };
  for (const ResumeRow& row : rows) {
    SCOPED_TRACE(shell.name + ": " + row.name);
    stopAndResume(shell, row);
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, ResumeUnderShell,
                         ::testing::Values(InteractiveShell{"bash", {"/bin/bash", "--norc", "--noprofile", "-i"}},
                                           InteractiveShell{"dash", {"/bin/dash", "-i"}},
                                           InteractiveShell{"zsh", {"/bin/zsh", "-f", "-i"}}),
                         [](const ::testing::TestParamInfo<InteractiveShell>& info) { return info.param.name; });

}  // namespace
