// The terminal wizard on a real pseudo-terminal: menu keys, Ctrl-C, stops and resumes under real
// shells, and the terminal left sane.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <utility>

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
  explicit Answerer(Pty& pty, size_t from = 0) : pty_(pty), at_(from) {}
  void operator()(const std::string& title, const std::string& keys) {
    ASSERT_TRUE(pty_.WaitFor(title, at_)) << title << "\n" << pty_.Output();
    at_ = pty_.Output().find(title, at_) + title.size();
    pty_.Send(keys);
  }

 private:
  Pty& pty_;
  size_t at_;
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

// The shell in the pty's child, with the machine's environment, reading no rc file, prompting
// "shell$ ".
testsupport::ChildFn interactiveShell(const InteractiveShell& shell, const Machine& m) {
  std::map<std::string, std::string> env = m.env();
  env["PS1"] = "shell$ ";
  env["ENV"] = "";
  env["TERM"] = "xterm";
  std::vector<std::string> shellEnv = testsupport::MergedEnv(env);
  std::vector<std::string> argv = shell.argv;
  return [argv, shellEnv]() -> std::string {
    testsupport::ExecWith(argv, shellEnv);
    return "exec failed";
  };
}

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

// Types command for the shell, followed by a marker that its echo does not hold, and waits for
// the marker and the prompt after it: the shell has run the command and is back at its prompt
// (a prompt written before the command was read does not count).
bool runAtPrompt(Pty& pty, const std::string& command, size_t from) {
  pty.Type(command + "; echo ran-$((6*7))\n");
  if (!pty.WaitFor("ran-42", from)) return false;
  return pty.WaitFor("shell$ ", pty.Output().find("ran-42", from));
}

// Types "jobs" until the shell lists the job as stopped ("Stopped" in bash and dash,
// "suspended" in zsh), or no longer so; false when it does not within the deadline.
bool shellSeesTheJob(Pty& pty, bool stopped) {
  auto deadline = std::chrono::steady_clock::now() + testsupport::kPtyTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    size_t from = pty.Output().size();
    if (!runAtPrompt(pty, "jobs", from)) return false;
    std::string listed = pty.Output().substr(from);
    if ((listed.find("Stopped") != std::string::npos || listed.find("suspended") != std::string::npos) == stopped) {
      return true;
    }
  }
  return false;
}
bool shellSeesTheJobStopped(Pty& pty) { return shellSeesTheJob(pty, true); }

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
  Pty pty(interactiveShell(shell, m));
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

// What `stty -g` printed right after label on a line of its own (hex fields and colons); empty
// when there is none. The shell's echo of the command that prints it is not such a line.
std::string modeAfter(const std::string& out, const std::string& label, size_t from) {
  for (size_t at = out.find(label, from); at != std::string::npos; at = out.find(label, at + 1)) {
    const size_t begin = at + label.size();
    const size_t end = out.find_first_not_of("0123456789abcdef:", begin);
    if (end != std::string::npos && end > begin && out.compare(end, 2, "\r\n") == 0) return out.substr(begin, end - begin);
  }
  return "";
}

// A FIFO that a shell's `read go < path` waits on until the test lets it through. The test holds
// both ends, so the reader's open never blocks, and a line written before the read is kept.
class Gate {
 public:
  explicit Gate(std::string path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) == 0) fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~Gate() {
    if (fd_ >= 0) ::close(fd_);
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // Lets one read through.
  bool Open() { return ::write(fd_, "\n", 1) == 1; }

 private:
  std::string path_;
  int fd_ = -1;
};

// A process of the shell's job, held by a pidfd, so that a signal reaches that process and no
// other that took its number later.
class JobProcess {
 public:
  // Holds pid only while it is alive as a child of shell.
  JobProcess(pid_t pid, pid_t shell) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {
    if (fd_ < 0) noPidfd_ = errno == ENOSYS;
    std::vector<pid_t> children = testsupport::ChildrenOf(shell);
    if (fd_ >= 0 && std::find(children.begin(), children.end(), pid) == children.end()) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~JobProcess() {
    if (fd_ >= 0) ::close(fd_);
  }
  JobProcess(const JobProcess&) = delete;
  JobProcess& operator=(const JobProcess&) = delete;
  bool held() const { return fd_ >= 0; }
  bool noPidfd() const { return noPidfd_; }
  bool Signal(int sig) { return ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0; }
  // Whether it has ended within the wait.
  bool Ended(testsupport::Millis wait) {
    struct pollfd p {fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
  }

 private:
  int fd_;
  bool noPidfd_ = false;
};

// How the job is away from the terminal when a menu first wants it.
enum class Away {
  Started,            // started with & at the prompt; fg at its first menu
  StoppedInInstall,   // Ctrl+Z during the npm install, bg, then fg at the launch menu
};
struct LaunchRow {
  std::string name;
  Away away;
};

// Runs the wizard through to the launch and checks that the launched program gets the mode that
// the shell gives its commands (`stty -g` at the prompt before the installer starts), not the
// mode of the shell's line editor, which the terminal has while the job is in the background.
void launchAfterBackground(const InteractiveShell& shell, const LaunchRow& row) {
  Machine m;
  m.bin().Add("node", "echo v20.11.1");
  Gate start(m.dir() + "/start-gate"), install(m.dir() + "/npm-gate");
  ASSERT_TRUE(start.ok() && install.ok()) << "mkfifo";
  // An install that runs until the test lets it end, and leaves a lumo-erp that prints its mode.
  const std::string cli = m.bin().path("lumo-erp");
  m.bin().Add("npm", "echo npm-waiting; read go < '" + install.path() + "'; printf '#!/bin/sh\\necho \"cli-mode=$(/bin/stty -g)\"\\n' > '" +
                         cli + "'; /bin/chmod +x '" + cli + "'");
  Pty pty(interactiveShell(shell, m));
  ASSERT_TRUE(pty.WaitFor("shell$ ")) << pty.Output();
  size_t from = pty.Output().size();
  ASSERT_TRUE(runAtPrompt(pty, "echo shell-mode=$(/bin/stty -g)", from)) << testing::PrintToString(pty.Output().substr(from));
  const std::string shellMode = modeAfter(pty.Output(), "shell-mode=", from);
  ASSERT_FALSE(shellMode.empty()) << testing::PrintToString(pty.Output().substr(from));

  from = pty.Output().size();
  const std::string exe = testsupport::InstallerExe();
  if (row.away == Away::Started) {
    ASSERT_TRUE(install.Open());
    // Held until the shell is back at its prompt, its line editor's mode on the terminal.
    pty.Type("/bin/sh -c 'read go < \"$1\"; echo job-$$; exec \"$0\" --terminal --skip-docker' '" + exe + "' '" +
             start.path() + "' &\n");
    ASSERT_TRUE(pty.WaitFor("shell$ ", from)) << testing::PrintToString(pty.Output().substr(from));
    ASSERT_TRUE(start.Open());
  } else {
    pty.Type("/bin/sh -c 'echo job-$$; exec \"$0\" --terminal --skip-docker' '" + exe + "'\n");
  }
  ASSERT_TRUE(pty.WaitFor("This installer will set up", from)) << testing::PrintToString(pty.Output().substr(from));
  const pid_t installer = pidAfter(pty.Output().substr(from), "job-");
  ASSERT_GT(installer, 0) << testing::PrintToString(pty.Output().substr(from));
  Answerer answer(pty, from);
  auto fgOnceStopped = [&](const char* where) {
    ASSERT_EQ(pty.WaitStateOf(installer, "T"), 'T') << where << ": not stopped for its terminal";
    ASSERT_TRUE(shellSeesTheJobStopped(pty)) << where << ": " << testing::PrintToString(pty.Output().substr(from));
    pty.Type("fg\n");
  };
  if (row.away == Away::Started) fgOnceStopped("first menu");
  answer("Continue?", "\r");
  answer("Ready?", "\r");
  answer("Next", "\r");
  answer("Install CLI?", "\r");
  if (row.away == Away::StoppedInInstall) {
    ASSERT_TRUE(pty.WaitFor("npm-waiting", from)) << testing::PrintToString(pty.Output().substr(from));
    from = pty.Output().size();
    pty.Type("\x1a");
    ASSERT_EQ(pty.WaitStateOf(installer, "T"), 'T') << "not stopped by Ctrl+Z";
    ASSERT_TRUE(pty.WaitFor("shell$ ", from)) << testing::PrintToString(pty.Output().substr(from));
    from = pty.Output().size();
    ASSERT_TRUE(runAtPrompt(pty, "bg", from)) << testing::PrintToString(pty.Output().substr(from));
    ASSERT_TRUE(install.Open());
    ASSERT_TRUE(pty.WaitFor("Step 6 of 6", from)) << testing::PrintToString(pty.Output().substr(from));
    fgOnceStopped("launch menu");
  }
  answer("Exit without launch", "\r");
  ASSERT_TRUE(pty.WaitFor("cli-mode=", from)) << testing::PrintToString(pty.Output().substr(from));
  ASSERT_TRUE(pty.WaitFor("shell$ ", pty.Output().find("cli-mode=", from)))
      << testing::PrintToString(pty.Output().substr(from));
  EXPECT_EQ(modeAfter(pty.Output(), "cli-mode=", from), shellMode);
  pty.Type("exit\n");
  EXPECT_EQ(pty.Wait(), 0) << pty.Output();
}

TEST_P(ResumeUnderShell, TheLaunchedProgramGetsTheModeTheShellGaveTheInstaller) {
  const InteractiveShell& shell = GetParam();
  ASSERT_EQ(::access(shell.argv[0].c_str(), X_OK), 0) << shell.argv[0] << " is missing: scripts/deps installs it";
  const LaunchRow rows[] = {
      {"started with & then fg", Away::Started},
      {"Ctrl+Z and bg during the install, fg at the launch menu", Away::StoppedInInstall},
  };
  for (const LaunchRow& row : rows) {
    SCOPED_TRACE(shell.name + ": " + row.name);
    launchAfterBackground(shell, row);
  }
}

// The terminal's mode once pred holds for it, or as it is when the deadline has passed. A shell
// sets its line editor's mode a moment after it has written its prompt.
struct termios modeOnceSo(Pty& pty, const std::function<bool(const struct termios&)>& pred) {
  auto deadline = std::chrono::steady_clock::now() + testsupport::kPtyTimeout;
  struct termios mode = pty.Mode();
  while (!pred(mode) && std::chrono::steady_clock::now() < deadline) {
    pty.Drain(testsupport::Millis(5));
    mode = pty.Mode();
  }
  return mode;
}

// Stops the installer in its first menu with SIGSTOP (which it cannot see), lets the shell end
// it with the row's command, and checks that the terminal keeps the mode the shell has at its
// prompt: the installer, ending in the background, does not write its saved mode over it.
void endWhileStopped(const InteractiveShell& shell, const std::string& command) {
  Machine m;
  readyMachine(m);
  Pty pty(interactiveShell(shell, m));
  ASSERT_TRUE(pty.WaitFor("shell$ ")) << pty.Output();
  size_t from = pty.Output().size();
  pty.Type("/bin/sh -c 'echo job-$$; exec \"$0\" --terminal' '" + testsupport::InstallerExe() + "'\n");
  ASSERT_TRUE(pty.WaitFor(firstPage(false), from)) << testing::PrintToString(pty.Output().substr(from));
  const pid_t installer = pidAfter(pty.Output().substr(from), "job-");
  ASSERT_GT(installer, 0) << testing::PrintToString(pty.Output().substr(from));
  JobProcess job(installer, pty.pid());
  if (job.noPidfd()) GTEST_SKIP() << "this kernel has no pidfd";
  ASSERT_TRUE(job.held()) << "the installer " << installer << " is not the shell's child";
  from = pty.Output().size();
  ASSERT_TRUE(job.Signal(SIGSTOP));
  ASSERT_EQ(pty.WaitStateOf(installer, "T"), 'T') << "not stopped";
  ASSERT_TRUE(shellSeesTheJobStopped(pty)) << testing::PrintToString(pty.Output().substr(from));
  // The mode of the shell at its prompt, once its line editor (if any: dash has none, and leaves
  // the installer's) has set it: no echo either way.
  const struct termios promptMode = modeOnceSo(pty, [](const struct termios& t) { return !(t.c_lflag & ECHO); });
  ASSERT_FALSE(promptMode.c_lflag & ECHO) << "echo on at the prompt";
  from = pty.Output().size();
  std::string line = command;
  if (size_t at = line.find("<pid>"); at != std::string::npos) line.replace(at, 5, std::to_string(installer));
  ASSERT_TRUE(runAtPrompt(pty, line, from)) << testing::PrintToString(pty.Output().substr(from));
  // A shell that sends no continue with the signal leaves the job stopped, the signal pending:
  // it is continued from here, while the shell waits at its prompt.
  if (!job.Ended(testsupport::Millis(0))) {
    ASSERT_TRUE(job.Signal(SIGCONT));
  }
  ASSERT_TRUE(job.Ended(testsupport::kPtyTimeout))
      << "the installer did not end, state " << testsupport::ProcessState(installer) << ": "
      << testing::PrintToString(pty.Output().substr(from));
  // Before the prompt came back, the shell may have set its mode afresh; either way it is the same
  // mode again once the shell waits at its prompt, unless the installer wrote its own after that.
  EXPECT_TRUE(testsupport::SameMode(
      modeOnceSo(pty, [&](const struct termios& t) { return testsupport::SameMode(t, promptMode); }), promptMode))
      << "the shell's mode was written over";
  // Else the shell refuses the first exit: it has stopped jobs.
  ASSERT_TRUE(shellSeesTheJob(pty, false)) << testing::PrintToString(pty.Output().substr(from));
  pty.Type("exit\n");
  EXPECT_EQ(pty.Wait(), 0) << pty.Output();
}

TEST_P(ResumeUnderShell, EndedWhileStoppedItLeavesTheShellsModeAlone) {
  const InteractiveShell& shell = GetParam();
  ASSERT_EQ(::access(shell.argv[0].c_str(), X_OK), 0) << shell.argv[0] << " is missing: scripts/deps installs it";
  for (const std::string command : {"kill %1", "kill -HUP %1", "kill -HUP <pid>"}) {
    SCOPED_TRACE(shell.name + ": kill -STOP, then " + command);
    endWhileStopped(shell, command);
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, ResumeUnderShell,
                         ::testing::Values(InteractiveShell{"bash", {"/bin/bash", "--norc", "--noprofile", "-i"}},
                                           InteractiveShell{"dash", {"/bin/dash", "-i"}},
                                           InteractiveShell{"zsh", {"/bin/zsh", "-f", "-i"}}),
                         [](const ::testing::TestParamInfo<InteractiveShell>& info) { return info.param.name; });

}  // namespace
