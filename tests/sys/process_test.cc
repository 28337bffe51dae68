// Tests of the search-path lookup and of running child processes.
#include "utils/sys/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "tests/support/ptyrun.h"
#include "tests/support/support.h"
#include "utils/sys/fs.h"
#include "utils/sys/limits.h"
#include "utils/sys/text.h"

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

const char* kNotFound = "exec: \"tool\": executable file not found in $PATH";

TEST(LookPath, SkipsFoldersAndNonExecutablesAndTakesTheFirstMatch) {
  TempDir tmp;
  for (const char* d : {"a", "b", "c", "d"}) ASSERT_FALSE(sys::MkdirAll(tmp.file(d), 0755));
  ASSERT_FALSE(sys::MkdirAll(tmp.file("a/tool"), 0755));       // a folder of that name
  WriteFile(tmp.file("b/tool"), "#!/bin/sh\n", 0644);         // not executable
  WriteFile(tmp.file("c/tool"), "#!/bin/sh\n", 0755);
  WriteFile(tmp.file("d/tool"), "#!/bin/sh\n", 0755);
  ScopedEnv path("PATH", tmp.file("a") + ":" + tmp.file("b") + ":" + tmp.file("c") + ":" + tmp.file("d"));
  sys::LookResult r = sys::LookPath("tool");
  ASSERT_TRUE(r.ok()) << r.err->text;
  EXPECT_EQ(r.path, tmp.file("c/tool"));
}

TEST(LookPath, NotFoundText) {
  TempDir tmp;
  ScopedEnv path("PATH", tmp.path());
  sys::LookResult r = sys::LookPath("tool");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->text, kNotFound);
  EXPECT_EQ(r.path, "");
}

TEST(LookPath, MatchUnderARelativeEntryFails) {
  TempDir tmp;
  ASSERT_FALSE(sys::MkdirAll(tmp.file("rel"), 0755));
  ASSERT_FALSE(sys::MkdirAll(tmp.file("abs"), 0755));
  WriteFile(tmp.file("rel/tool"), "#!/bin/sh\n", 0755);
  WriteFile(tmp.file("abs/tool"), "#!/bin/sh\n", 0755);
  testsupport::ScopedCwd cwd(tmp.path());  // back before tmp goes, for the tests after this one
  // A relative entry, and an empty entry meaning the current folder, both refuse the match,
  // even when a later absolute entry holds the program too.
  const std::string abs = tmp.file("abs");
  for (const std::string& p : {std::string("rel"), "rel:" + abs, ":" + abs}) {
    if (p[0] == ':') WriteFile(tmp.file("tool"), "#!/bin/sh\n", 0755);
    ScopedEnv path("PATH", p);
    sys::LookResult r = sys::LookPath("tool");
    ASSERT_FALSE(r.ok()) << p << " gave " << r.path;
    EXPECT_EQ(r.err->text, kNotFound);
  }
}

TEST(LookPath, GivesACleanPath) {
  TempDir tmp;
  ASSERT_FALSE(sys::MkdirAll(tmp.file("bin"), 0755));
  WriteFile(tmp.file("bin/tool"), "#!/bin/sh\n", 0755);
  const std::string want = tmp.file("bin/tool");
  for (const std::string& entry : {tmp.file("bin/"), tmp.file("bin//"), tmp.file("./bin/."), tmp.file("x/../bin")}) {
    ScopedEnv path("PATH", entry);
    sys::LookResult r = sys::LookPath("tool");
    ASSERT_TRUE(r.ok()) << entry;
    EXPECT_EQ(r.path, want) << entry;
  }
}

TEST(LookPath, NameWithASlashIsCheckedAsItIs) {
  TempDir tmp;
  ASSERT_FALSE(sys::MkdirAll(tmp.file("dir"), 0755));
  WriteFile(tmp.file("tool"), "#!/bin/sh\n", 0755);
  WriteFile(tmp.file("plain"), "", 0644);
  struct Case {
    std::string name;
    std::string err;
  } cases[] = {
      {tmp.file("tool"), ""},
      {tmp.file("dir"), "exec: \"" + tmp.file("dir") + "\": is a directory"},
      {tmp.file("plain"), "exec: \"" + tmp.file("plain") + "\": permission denied"},
      {tmp.file("missing"), "exec: \"" + tmp.file("missing") + "\": no such file or directory"},
  };
  for (const auto& c : cases) {
    sys::LookResult r = sys::LookPath(c.name);
    EXPECT_EQ(sys::TextOf(r.err), c.err) << c.name;
    EXPECT_EQ(r.path, c.err.empty() ? c.name : "") << c.name;
  }
}

sys::RunResult shell(const std::string& script) {
  return sys::Run(sys::Command{"/bin/sh", {"-c", script}, sys::Input::Null, sys::Output::Capture});
}

TEST(Run, ExitCodeAndSignalTexts) {
  struct Case {
    const char* script;
    const char* err;
  } cases[] = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"kill -9 $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
  };
  for (const auto& c : cases) {
    sys::RunResult r = shell(c.script);
    EXPECT_EQ(sys::TextOf(r.err), c.err) << c.script;
  }
}

TEST(Run, CapturesStdoutAndStderrTogetherInOrder) {
  sys::RunResult r = shell("printf one; printf ' two' >&2; printf ' three'; exit 2");
  EXPECT_EQ(r.output, "one two three");
  EXPECT_EQ(sys::TextOf(r.err), "exit status 2");
}

TEST(Run, NullInputReadsTheNullDevice) {
  sys::RunResult r = shell("/usr/bin/readlink /proc/$$/fd/0");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output, "/dev/null\n");
}

// A child given a descriptor reads the open file from the shared offset, whatever its path leads to now.
TEST(Run, InputFromADescriptorReadsTheOpenFile) {
  TempDir dir;
  WriteFile(dir.file("pkg"), "skip:the content");
  int fd = ::open(dir.file("pkg").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);
  ASSERT_EQ(::unlink(dir.file("pkg").c_str()), 0);
  WriteFile(dir.file("pkg"), "swapped");
  sys::RunResult r = sys::Run({"/bin/cat", {}, sys::Input::Fd, sys::Output::Capture, fd});
  ::close(fd);
  ASSERT_TRUE(r.ok()) << sys::TextOf(r.err);
  EXPECT_EQ(r.output, "the content");
}

TEST(Run, NamesEverySignal) {
  // Real deaths, by signals outside the common few; no core file is left behind.
  struct rlimit noCore {0, 0}, oldCore;
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &oldCore), 0);
  noCore.rlim_max = oldCore.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &noCore), 0);
  struct Case {
    std::string script;
    std::string err;
  } cases[] = {
      {"kill -XFSZ $$", "signal: file size limit exceeded"},
      {"kill -XCPU $$", "signal: CPU time limit exceeded"},
      {"kill -SYS $$", "signal: bad system call"},
      {"kill -VTALRM $$", "signal: virtual timer expired"},
      {"kill -PROF $$", "signal: profiling timer expired"},
      {"kill -USR2 $$", "signal: user defined signal 2"},
      {sys::Sprintf("kill -%d $$", SIGRTMIN + 3), "signal: real-time signal 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(sys::TextOf(shell(c.script).err), c.err) << c.script;
  ::setrlimit(RLIMIT_CORE, &oldCore);
  // Every signal of the platform has a name of its own.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig > SIGSYS && sig < SIGRTMIN) continue;  // reserved by the C library
    std::string text = sys::WaitStatusText(sig);  // the status of a child ended by sig
    EXPECT_EQ(text.find("signal: signal"), std::string::npos) << text;
    if (sig >= SIGRTMIN) {
      EXPECT_EQ(text, "signal: real-time signal " + std::to_string(sig - SIGRTMIN));
    }
  }
}

TEST(Run, ProgramNotOnPath) {
  TempDir tmp;
  ScopedEnv path("PATH", tmp.path());
  sys::RunResult r = sys::Run(sys::Command{"tool", {}, sys::Input::Null, sys::Output::Null});
  EXPECT_EQ(sys::TextOf(r.err), kNotFound);
}

}  // namespace

namespace {

TEST(Exec, FailureKeepsTheSignalSetup) {
  TempDir tmp;
  WriteFile(tmp.file("not-a-program"), "plain text\n", 0644);
  struct sigaction ign = {};
  ign.sa_handler = SIG_IGN;
  struct sigaction before;
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &before), 0);
  sigset_t usr1, mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, nullptr), 0);

  sys::Error err = sys::Exec(tmp.file("not-a-program"), {tmp.file("not-a-program")});
  EXPECT_EQ(err.text, "fork/exec " + tmp.file("not-a-program") + ": permission denied");

  struct sigaction after;
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
  EXPECT_TRUE(sigismember(&mask, SIGUSR1));
  ::sigaction(SIGPIPE, &before, nullptr);
  ::pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
}

}  // namespace

namespace {

using testsupport::RunPiped;

// A child process that makes its signal state as a parent left it, then runs fn.
std::string inChild(const std::function<std::string()>& fn) { return RunPiped(fn).report; }

void setDisposition(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}

void onSignal(int) {}

void block(int sig) {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, sig);
  ::pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

TEST(Run, WithSIGCHLDIgnoredAFailedWaitIsAnError) {
  // Without the start-up reset the kernel reaps the child; that must not read as exit 0.
  std::string got = inChild([] {
    setDisposition(SIGCHLD, SIG_IGN);
    return sys::TextOf(shell("exit 0").err) + "|" + sys::TextOf(shell("exit 1").err);
  });
  EXPECT_EQ(got, "wait: no child processes|wait: no child processes");
}

TEST(InitProcess, PutsSIGCHLDBackSoExitStatusesAreRead) {
  std::string got = inChild([] {
    setDisposition(SIGCHLD, SIG_IGN);
    sys::InitProcess();
    sys::Command start{"/bin/sh", {"-c", "exit 0"}, sys::Input::Null, sys::Output::Null};
    std::string startErr = sys::TextOf(sys::Start(start));
    return sys::TextOf(shell("exit 0").err) + "|" + sys::TextOf(shell("exit 1").err) + "|" + startErr;
  });
  EXPECT_EQ(got, "|exit status 1|");
}

// The ignored and blocked signals of a process, from its /proc status.
struct SigState {
  unsigned long long ignored = 0, blocked = 0;
};

SigState parseStatus(const std::string& status) {
  SigState st;
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigIgn:", 0) == 0) st.ignored = std::stoull(line.substr(7), nullptr, 16);
    if (line.rfind("SigBlk:", 0) == 0) st.blocked = std::stoull(line.substr(7), nullptr, 16);
  }
  return st;
}

unsigned long long bit(int sig) { return 1ULL << (sig - 1); }

// Signals the C library keeps for itself (posix_spawn hands them on ignored); no program's own.
unsigned long long withoutLibcSignals(unsigned long long set) {
  for (int sig = SIGSYS + 1; sig < SIGRTMIN; ++sig) set &= ~bit(sig);
  return set;
}

enum class Via { Run, Exec };

// Starts a child under nohup-like state (SIGHUP ignored, SIGUSR1 blocked, and maybe SIGCHLD
// ignored), records it, then changes it the way the installer and its libraries do, leaks two
// descriptors, and hands /proc/self/status of a program it runs (or becomes) to the parent.
testsupport::ChildResult childState(bool chldIgnored, Via via, const std::string& program, const std::string& arg) {
  return RunPiped([=] {
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) setDisposition(sig, SIG_DFL);  // whatever ran the tests
    }
    setDisposition(SIGHUP, SIG_IGN);
    if (chldIgnored) setDisposition(SIGCHLD, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    block(SIGUSR1);
    sys::InitProcess();
    setDisposition(SIGPIPE, SIG_IGN);  // as a running web server does
    setDisposition(SIGTERM, onSignal);
    setDisposition(SIGINT, onSignal);
    block(SIGUSR2);
    ::open("/dev/null", O_RDONLY);               // a file and a socket held without
    ::socket(AF_INET, SOCK_STREAM, 0);           // close-on-exec, like libcurl's
    if (via == Via::Exec) return sys::Exec(program, {program, arg}).text;
    sys::RunResult r = sys::Run(sys::Command{program, {arg}, sys::Input::Null, sys::Output::Inherit});
    return sys::TextOf(r.err);
  });
}

TEST(ChildState, StartUpSignalsAndOnlyTheStandardDescriptors) {
  TempDir tmp;
  // The shell's own descriptors close on exec, so ls sees what the fake was given, plus the one
  // it opens for the listing (3).
  WriteFile(tmp.file("list-fds"), "#!/bin/sh\nexec /bin/ls /proc/self/fd\n", 0755);
  struct Case {
    const char* name;
    bool chldIgnored;
    Via via;
  } cases[] = {
      {"run", false, Via::Run},
      {"run, SIGCHLD ignored at start", true, Via::Run},
      {"exec", false, Via::Exec},
      {"exec, SIGCHLD ignored at start", true, Via::Exec},
  };
  for (const auto& c : cases) {
    testsupport::ChildResult r = childState(c.chldIgnored, c.via, "/bin/cat", "/proc/self/status");
    ASSERT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.report, "") << c.name;
    SigState st = parseStatus(r.out);
    EXPECT_EQ(withoutLibcSignals(st.ignored), bit(SIGHUP) | (c.chldIgnored ? bit(SIGCHLD) : 0)) << c.name;
    EXPECT_EQ(withoutLibcSignals(st.blocked), bit(SIGUSR1)) << c.name;

    r = childState(c.chldIgnored, c.via, tmp.file("list-fds"), "");
    EXPECT_EQ(r.out, "0\n1\n2\n3\n") << c.name;
  }
}

TEST(ChildState, TheOpenFileLimitOfStartUpAfterARaise) {
  // The web server raises its own limit; npm, sudo and the CLI keep the one they were given.
  for (Via via : {Via::Run, Via::Exec}) {
    testsupport::ChildResult r = RunPiped([via]() -> std::string {
      struct rlimit files {};
      if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_max < 300) return "no room to raise the limit";
      files.rlim_cur = 200;
      if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return "setrlimit failed";
      sys::InitProcess();
      if (auto err = sys::RaiseOpenFileLimit()) return err->text;
      if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == 200) return "not raised";
      const std::string program = "/bin/sh";
      if (via == Via::Exec) return sys::Exec(program, {program, "-c", "ulimit -n"}).text;
      return sys::TextOf(sys::Run(sys::Command{program, {"-c", "ulimit -n"}, sys::Input::Null, sys::Output::Inherit}).err);
    });
    EXPECT_EQ(r.status, 0) << r.report;
    EXPECT_EQ(r.report, "");
    EXPECT_EQ(r.out, "200\n") << (via == Via::Run ? "run" : "exec");
  }
}

}  // namespace
