// Tests of loading a module: the trial load in a child, its verdicts, its deadline, what it leaks.
#include "utils/sys/dynload.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/session.h"
#include "tests/support/support.h"
#include "utils/sys/process.h"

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

// Loads the module in a child process, after inChild has run there: nothing of the module stays
// mapped in this process (its file system can be unmounted, its constructor's doings stay in the
// child) and a load that blocks is killed at the deadline. Gives "loaded" or LoadModule's error.
std::string LoadInChild(const std::string& module, int deadlineMs, const std::function<void()>& inChild = {}) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (inChild) inChild();
    sys::ModuleResult r = sys::LoadModule(module, "lumo_trial_entry", 20000);
    std::string text = r.err ? r.err->text : reinterpret_cast<int (*)()>(r.entry)() == 42 ? "loaded" : "wrong entry";
    if (::write(out[1], text.data(), text.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(out[1]);
  int pidfd = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
  auto ended = [pidfd](int ms) {
    struct pollfd p {pidfd, POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    return n == 1;
  };
  std::string text;
  if (pid < 0 || pidfd < 0) {
    text = pid < 0 ? "fork failed" : "pidfd_open failed";
    if (pid > 0) ::kill(pid, SIGKILL);  // not yet waited for: still ours
  } else if (!ended(deadlineMs)) {
    text = "still loading after " + std::to_string(deadlineMs / 1000) + " s";
    ::kill(pid, SIGKILL);  // not yet waited for: still ours
  }
  if (pidfd >= 0 && ended(10000)) ::waitpid(pid, nullptr, 0);
  if (pidfd >= 0) ::close(pidfd);
  if (text.empty()) {
    char buf[4096];
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  return text;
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
  EXPECT_EQ(LoadInChild(fifo, 30000), fifo + ": not a regular file");
}

// Processes that the module's start-up left running, each recorded by it as "pid start-time" on a
// line of a file; killed when the object goes, once their start time shows they are still the
// processes recorded.
class LeftHelpers {
 public:
  explicit LeftHelpers(std::string file) : file_(std::move(file)) {}
  ~LeftHelpers() { EndAll(); }
  LeftHelpers(const LeftHelpers&) = delete;
  LeftHelpers& operator=(const LeftHelpers&) = delete;

  // How many of the recorded helpers run now.
  int Running() const {
    int n = 0;
    for (const Recorded& h : recorded()) {
      int pidfd = open(h);
      if (pidfd >= 0) ++n;
      if (pidfd >= 0) ::close(pidfd);
    }
    return n;
  }

  void EndAll() {
    for (const Recorded& h : recorded()) {
      int pidfd = open(h);
      if (pidfd < 0) continue;
      EXPECT_EQ(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0), 0) << h.pid;
      struct pollfd p {pidfd, POLLIN, 0};
      int ready;
      while ((ready = ::poll(&p, 1, 30000)) < 0 && errno == EINTR) {
      }
      EXPECT_EQ(ready, 1) << "helper " << h.pid << " still runs 30 s after SIGKILL";
      ::close(pidfd);
    }
  }

 private:
  struct Recorded {
    pid_t pid;
    unsigned long long start;
  };
  std::vector<Recorded> recorded() const {
    std::vector<Recorded> out;
    std::istringstream in(testsupport::ReadFile(file_));
    Recorded h{};
    while (in >> h.pid >> h.start) out.push_back(h);
    return out;
  }
  // A pidfd of the recorded process while it runs (a zombie counts as ended), else -1. One read of
  // /proc/<pid>/stat gives both the state and the start time.
  static int open(const Recorded& h) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, h.pid, 0));
    if (pidfd < 0) return -1;
    std::string stat = testsupport::ReadFile("/proc/" + std::to_string(h.pid) + "/stat");
    size_t at = stat.rfind(')');
    std::istringstream fields(at == std::string::npos ? std::string() : stat.substr(at + 2));
    std::string state, field;
    fields >> state;
    for (int i = 4; i < 22 && fields >> field; ++i) {
    }
    unsigned long long start = 0;
    fields >> start;
    if (state.empty() || state == "Z" || start != h.start) {
      ::close(pidfd);
      return -1;
    }
    return pidfd;
  }
  std::string file_;
};

// A library whose start-up forks a helper that keeps running, holding what the load had open (the
// harder case), or runs a program: the trial load goes by the child's exit, with or without a
// pidfd, and does not wait for the helper.
TEST(LoadModule, AHelperLeftRunningByTheModulesStartUpHoldsNothingUp) {
  struct {
    std::string name, what;
    bool noPidfd;
  } cases[] = {
      {"a forked helper, without a pidfd", "fork-helper", true},
      {"a helper that ran sleep, without a pidfd", "exec-helper", true},
      {"a forked helper, with a pidfd", "fork-helper", false},
      {"a helper that ran sleep, with a pidfd", "exec-helper", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string module = FreshModule(dir);
    std::string record = dir.file("helpers");
    LeftHelpers helpers(record);
    ScopedEnv what("LUMO_TRIAL_MODULE_DO", c.what);
    ScopedEnv pid("LUMO_TRIAL_MODULE_PID", record);
    ScopedEnv noPidfd("LUMO_TEST_NO_PIDFD", c.noPidfd ? std::optional<std::string>("1") : std::nullopt);
    EXPECT_EQ(LoadInChild(module, 90000), "loaded") << c.name;
    // One from the trial load, one from the real load.
    EXPECT_EQ(helpers.Running(), 2) << c.name;
  }
}

// A wait that fails is its own error, not the time-out: here the children are reaped by the
// kernel (SIGCHLD ignored), so there is nothing to wait for.
TEST(LoadModule, AFailedWaitIsNotReportedAsTheTimeOut) {
  for (bool noPidfd : {true, false}) {
    TempDir dir;
    std::string module = FreshModule(dir);
    ScopedEnv without("LUMO_TEST_NO_PIDFD", noPidfd ? std::optional<std::string>("1") : std::nullopt);
    std::string said = LoadInChild(module, 90000, [] { ::signal(SIGCHLD, SIG_IGN); });
    EXPECT_EQ(said, "trial load: wait: no child processes") << (noPidfd ? "without" : "with") << " a pidfd";
  }
}

// Runs a command within kCommandMs; its exit status, or -1 when it had not ended by then.
constexpr int kCommandMs = 60000;
struct Ran {
  int status;
  std::string out, err;
};
Ran RunWithin(const std::vector<std::string>& argv) {
  testsupport::Session s(argv, {});
  s.CloseInput();
  int status = s.Wait(kCommandMs);  // one that has not ended is killed with the session
  return Ran{status, s.out(), s.err()};
}

bool KernelHas(const std::string& fileSystem) {
  return Has(testsupport::ReadFile("/proc/filesystems"), "\t" + fileSystem + "\n");
}

// Why this machine cannot mount the file systems with these programs, or empty.
std::string MountsMissing(const std::vector<std::string>& fileSystems, const std::vector<std::string>& programs) {
  if (::geteuid() != 0) return "mounting needs root";
  for (const std::string& fs : fileSystems) {
    if (!KernelHas(fs)) return "the kernel has no " + fs;
  }
  for (const std::string& p : programs) {
    if (sys::LookPath(p).err) return p + " is not installed";
  }
  return "";
}

// File systems mounted inside one test's own folder, and loop devices: unmounted and detached in
// the reverse order when the object goes, whatever the test's outcome.
class Mounts {
 public:
  Mounts() = default;
  ~Mounts() {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)();
  }
  Mounts(const Mounts&) = delete;
  Mounts& operator=(const Mounts&) = delete;

  // Mounts source on dir (made here); the error number of a failure, or 0.
  int Mount(const std::string& source, const std::string& dir, const std::string& type, const std::string& options) {
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    if (::mount(source.c_str(), dir.c_str(), type.c_str(), 0, options.empty() ? nullptr : options.c_str()) != 0) {
      return errno;
    }
    undo_.push_back([dir] { EXPECT_EQ(::umount2(dir.c_str(), 0), 0) << "cannot unmount " << dir; });
    return 0;
  }

  // Attaches the image file to a free loop device: its path, or empty with why set.
  std::string Attach(const std::string& image, std::string& why) {
    Ran r = RunWithin({sys::LookPath("losetup").path, "--find", "--show", image});
    std::string dev = r.out.substr(0, r.out.find('\n'));
    if (r.status != 0 || dev.empty()) {
      why = "no loop device: " + r.err;
      return "";
    }
    undo_.push_back([dev] {
      Ran d = RunWithin({sys::LookPath("losetup").path, "--detach", dev});
      EXPECT_EQ(d.status, 0) << "cannot detach " << dev << ": " << d.err;
    });
    return dev;
  }

 private:
  std::vector<std::function<void()>> undo_;
};

// On btrfs stat gives each subvolume a device of its own, which is not the one the table of
// mappings shows: the module loads from the top level, from a subvolume and from a subvolume
// mounted by itself.
TEST(LoadModule, TheModuleLoadsFromBtrfs) {
  std::string missing = MountsMissing({"btrfs"}, {"mkfs.btrfs", "btrfs", "losetup"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  std::string image = dir.file("btrfs.img");
  int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 256 << 20), 0);  // sparse
  ::close(fd);
  Ran made = RunWithin({sys::LookPath("mkfs.btrfs").path, "-q", image});
  ASSERT_EQ(made.status, 0) << made.err;
  Mounts mounts;
  std::string why;
  std::string dev = mounts.Attach(image, why);
  if (dev.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(mounts.Mount(dev, dir.file("top"), "btrfs", ""), 0);
  for (const char* sub : {"sub", "home"}) {
    Ran r = RunWithin({sys::LookPath("btrfs").path, "subvolume", "create", dir.file("top/") + sub});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  ASSERT_EQ(mounts.Mount(dev, dir.file("home"), "btrfs", "subvol=home"), 0);
  struct {
    std::string name, module;
  } cases[] = {
      {"the top level", dir.file("top/trial.so")},
      {"a created subvolume", dir.file("top/sub/trial.so")},
      {"a subvolume mounted with subvol=home", dir.file("home/trial.so")},
  };
  for (const auto& c : cases) {
    testsupport::WriteFile(c.module, testsupport::ReadFile(LUMO_TRIAL_MODULE), 0755);
    EXPECT_EQ(LoadInChild(c.module, 90000), "loaded") << c.name;
  }
}

// An overlay whose upper layer is another file system (a tmpfs over the test's folder on disk):
// stat gives a layer's device, not the one the table of mappings shows. The module loads from
// either layer.
TEST(LoadModule, TheModuleLoadsFromAnOverlayWithATmpfsOnTop) {
  std::string missing = MountsMissing({"overlay", "tmpfs"}, {});
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("lower").c_str(), 0755), 0);
  std::string module = testsupport::ReadFile(LUMO_TRIAL_MODULE);
  testsupport::WriteFile(dir.file("lower/in-lower.so"), module, 0755);
  Mounts mounts;
  ASSERT_EQ(mounts.Mount("lumo-test", dir.file("up"), "tmpfs", ""), 0);
  for (const char* sub : {"up/upper", "up/work"}) ASSERT_EQ(::mkdir(dir.file(sub).c_str(), 0755), 0);
  testsupport::WriteFile(dir.file("up/upper/in-upper.so"), module, 0755);
  ASSERT_EQ(mounts.Mount("overlay", dir.file("merged"), "overlay",
                         "lowerdir=" + dir.file("lower") + ",upperdir=" + dir.file("up/upper") +
                             ",workdir=" + dir.file("up/work")),
            0);
  for (const char* name : {"in-lower.so", "in-upper.so"}) {
    EXPECT_EQ(LoadInChild(dir.file("merged/") + name, 90000), "loaded") << name;
  }
}

}  // namespace
