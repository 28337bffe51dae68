// Tests of loading a module: the trial load in a child, its verdicts, its deadline, what it leaks.
#include "utils/sys/dynload.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/support/support.h"

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A fresh copy of the trial module in a private folder: the loader takes a file it already holds
// (same device and inode) for loaded and runs nothing of it again.
std::string FreshModule(const TempDir& dir) {
  std::string path = dir.file("trial.so");
  testsupport::WriteFile(path, testsupport::ReadFile(LUMO_TRIAL_MODULE), 0755);
  return path;
}

// This process's standard output and error go to a file while the object lives.
class CapturedOutput {
 public:
  explicit CapturedOutput(const std::string& file) : file_(file) {
    std::fflush(stdout);
    std::fflush(stderr);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << file;
    for (int i : {1, 2}) {
      saved_[i - 1] = ::fcntl(i, F_DUPFD_CLOEXEC, 3);
      if (fd >= 0) ::dup2(fd, i);
    }
    if (fd >= 0) ::close(fd);
  }
  ~CapturedOutput() { restore(); }
  // Puts the streams back and gives what was written meanwhile.
  std::string text() {
    restore();
    return testsupport::ReadFile(file_);
  }

 private:
  void restore() {
    for (int i : {1, 2}) {
      if (saved_[i - 1] < 0) continue;
      ::dup2(saved_[i - 1], i);
      ::close(saved_[i - 1]);
      saved_[i - 1] = -1;
    }
  }
  std::string file_;
  int saved_[2] = {-1, -1};
};

// Whatever the loading does in the child, a crash, an abort of its own or of the loader, an exit
// from inside the load, ends the child only, and is "file is damaged"; a loader error keeps the
// loader's text. Nothing the child writes reaches this process's output.
TEST(LoadModule, WhatTheTrialLoadEndsWithIsTheVerdict) {
  struct {
    std::string name, what, entry, err;  // err: empty for a load that succeeds
  } cases[] = {
      {"loads", "", "lumo_trial_entry", ""},
      {"crashes", "segv", "lumo_trial_entry", "file is damaged"},
      {"aborts", "abort", "lumo_trial_entry", "file is damaged"},
      {"the loader aborts", "loader-abort", "lumo_trial_entry", "file is damaged"},
      {"exits during the load", "exit", "lumo_trial_entry", "file is damaged"},
      {"has no such entry", "", "lumo_no_such_entry", "undefined symbol: lumo_no_such_entry"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string module = FreshModule(dir);
    ScopedEnv what("LUMO_TRIAL_MODULE_DO", c.what);
    CapturedOutput out(dir.file("output"));
    sys::ModuleResult r = sys::LoadModule(module, c.entry, 60000);
    std::string written = out.text();
    EXPECT_EQ(written, "") << c.name;
    if (c.err.empty()) {
      ASSERT_FALSE(r.err) << c.name << ": " << r.err->text;
      ASSERT_NE(r.entry, nullptr) << c.name;
      EXPECT_EQ(reinterpret_cast<int (*)()>(r.entry)(), 42) << c.name;
      continue;
    }
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_EQ(r.entry, nullptr) << c.name;
    if (c.err == "file is damaged") {
      EXPECT_EQ(r.err->text, c.err) << c.name;
    } else {
      EXPECT_EQ(r.err->text.rfind(module + ": ", 0), 0u) << c.name << ": " << r.err->text;
      EXPECT_TRUE(Has(r.err->text, c.err)) << c.name << ": " << r.err->text;
    }
  }
}

// The trial load's start-up puts another file at the module's path, as an update running at the
// same time would: the real load then meets a file that was not checked, and refuses it.
TEST(LoadModule, AFilePutAtThePathDuringTheLoadIsRefused) {
  TempDir dir;
  std::string module = FreshModule(dir);
  std::string other = dir.file("other.so");
  testsupport::WriteFile(other, testsupport::ReadFile(LUMO_TRIAL_MODULE), 0755);
  ScopedEnv what("LUMO_TRIAL_MODULE_DO", "replace");
  ScopedEnv from("LUMO_TRIAL_MODULE_NEW", other);
  ScopedEnv to("LUMO_TRIAL_MODULE_PATH", module);
  sys::ModuleResult r = sys::LoadModule(module, "lumo_trial_entry", 60000);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text, module + ": the file was replaced while it was being loaded");
  EXPECT_EQ(r.entry, nullptr);
  EXPECT_NE(::access(other.c_str(), F_OK), 0) << "the trial load never moved the other file in";
}

// A load that never ends (a hung library start-up) is killed at its deadline and waited for.
TEST(LoadModule, ATrialLoadThatHangsIsEndedAtItsDeadline) {
  TempDir dir;
  std::string module = FreshModule(dir);
  std::string pidFile = dir.file("pid");
  ScopedEnv what("LUMO_TRIAL_MODULE_DO", "hang");
  ScopedEnv pid("LUMO_TRIAL_MODULE_PID", pidFile);
  CapturedOutput out(dir.file("output"));
  auto start = std::chrono::steady_clock::now();
  sys::ModuleResult r = sys::LoadModule(module, "lumo_trial_entry", 2000);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out.text(), "");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text,
            "loading it did not finish within 2 s: a library it needs hangs in its start-up, or the disk is "
            "far too slow");
  EXPECT_EQ(r.entry, nullptr);
  EXPECT_GE(waited, std::chrono::milliseconds(2000));
  // The child had started to hang; it is gone, not left running or unreaped.
  std::string text = testsupport::ReadFile(pidFile);
  ASSERT_FALSE(text.empty()) << "the child never reached the module's start-up";
  pid_t child = static_cast<pid_t>(std::stol(text));
  int rc = ::kill(child, 0);
  int e = errno;
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(e, ESRCH);
}

// A FIFO at the module's path (nothing writes to it) is refused at once, not waited on. Run in a
// child, so that a load that blocks is killed at a deadline instead of hanging the test.
TEST(LoadModule, AFifoAtThePathIsRefusedWithoutWaiting) {
  TempDir dir;
  std::string fifo = dir.file("gui.so");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string report = dir.file("report");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sys::ModuleResult r = sys::LoadModule(fifo, "lumo_trial_entry", 60000);
    int fd = ::open(report.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    std::string text = r.err ? r.err->text : "loaded";
    if (fd >= 0 && ::write(fd, text.data(), text.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidfd, 0);
  struct pollfd p {pidfd, POLLIN, 0};
  int ready = ::poll(&p, 1, 30000);
  ::close(pidfd);
  if (ready != 1) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(ready, 1) << "the load of a FIFO still waited after 30 s";
  EXPECT_EQ(testsupport::ReadFile(report), fifo + ": not a regular file");
}

}  // namespace
