// POSIX run-time loading: ELF checks, a trial load in a child, then dlopen by path and dlsym.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "utils/sys/dynload.h"
#include "utils/sys/elfcheck.h"
#include "utils/sys/text.h"

namespace sys {

namespace {

const char* const kDamaged = "file is damaged";

const char* verdictText(ElfVerdict v) {
  switch (v) {
    case ElfVerdict::Truncated:
      return "file is truncated";
    case ElfVerdict::OtherArchitecture:
      return "built for another architecture";
    case ElfVerdict::Damaged:
      return kDamaged;
    case ElfVerdict::Loadable:
      break;
  }
  return nullptr;
}

// A loader text as shown to the user: escaped and cut like other outside text.
Error loaderError(const std::string& text) { return Error{ShortText(text), nullptr}; }

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};

// Whether the mapping that holds addr comes from the file id, as /proc/self/maps says: no error
// when it does.
std::optional<Error> mappedFrom(const std::string& path, const void* addr, FileId id) {
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Wrap("open /proc/self/maps", FromErrno(errno));
  const auto at = reinterpret_cast<uintptr_t>(addr);
  // Lines are short; one longer than the buffer (a long path) is skipped to its end.
  char buf[8192];
  size_t have = 0;
  bool skipping = false, done = false, same = false;
  // The table of a process with Qt loaded is a few hundred lines; the bound only guards the loop.
  for (size_t total = 0; !done && total < (64u << 20);) {
    ssize_t n = ::read(fd, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    have += static_cast<size_t>(n);
    size_t start = 0;
    for (size_t i = 0; i < have && !done; ++i) {
      if (buf[i] != '\n') continue;
      buf[i] = '\0';
      unsigned long long lo = 0, hi = 0, ino = 0;
      unsigned maj = 0, min = 0;
      if (!skipping && std::sscanf(buf + start, "%llx-%llx %*s %*s %x:%x %llu", &lo, &hi, &maj, &min, &ino) == 5 &&
          at >= lo && at < hi) {
        same = ino != 0 && ino == id.ino && maj == major(id.dev) && min == minor(id.dev);
        done = true;
      }
      skipping = false;
      start = i + 1;
    }
    std::memmove(buf, buf + start, have - start);
    have -= start;
    if (have == sizeof buf) {
      skipping = true;
      have = 0;
    }
  }
  ::close(fd);
  if (!done) return Error{"no mapping in /proc/self/maps holds the loaded entry", nullptr};
  if (!same) return Error{ShortText(path + ": the file was replaced while it was being loaded"), nullptr};
  return std::nullopt;
}

// What the child tells the parent: one kind byte, then for an error the loader's text.
// kOther: the loaded entry is not in the file checked; kSetUp: the child could not set itself up.
enum : char { kOk = 'O', kLoaderError = 'E', kOther = 'R', kSetUp = 'S' };
constexpr size_t kMostReported = 4096;

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

[[noreturn]] void report(int fd, char kind, const char* text) {
  char buf[1 + kMostReported];
  buf[0] = kind;
  size_t n = text ? std::min(std::strlen(text), kMostReported) : 0;
  if (n > 0) std::memcpy(buf + 1, text, n);
  writeAll(fd, buf, 1 + n);
  ::_exit(0);
}

// The child: nothing of the parent's but the environment, the loader's state and the report pipe.
[[noreturn]] void trialLoad(const std::string& path, const std::string& entry, FileId id, int reportFd,
                            pid_t parent, const sigset_t& mask) {
  // Gone with the parent (a hung constructor must not outlive it), and never a core file.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
  struct rlimit noCore {};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::prctl(PR_SET_DUMPABLE, 0);
  // Handlers of the parent (removing its folders, restoring its terminal) are not the child's.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction cur {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &cur) != 0) continue;
    if ((cur.sa_flags & SA_SIGINFO) || (cur.sa_handler != SIG_DFL && cur.sa_handler != SIG_IGN)) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  // Its output goes nowhere; the report pipe becomes 3 and every other descriptor is closed. The
  // pipe is first moved above 0-2, which may have been closed when the parent started.
  int r = ::fcntl(reportFd, F_DUPFD, 3);
  int null = ::open("/dev/null", O_RDWR);
  if (r < 0 || null < 0) {
    report(reportFd, kSetUp, (std::string(r < 0 ? "dup: " : "open /dev/null: ") + std::strerror(errno)).c_str());
  }
  for (int d = 0; d <= 2; ++d) ::dup2(null, d);
  if (r != 3 && ::dup2(r, 3) != 3) report(r, kSetUp, (std::string("dup2: ") + std::strerror(errno)).c_str());
  if (::close_range(4, ~0U, 0) != 0) {
    long most = ::sysconf(_SC_OPEN_MAX);
    for (long d = 4; d < (most > 0 ? most : 1024); ++d) ::close(static_cast<int>(d));
  }
  ::dlerror();
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) report(3, kLoaderError, ::dlerror());
  void* p = ::dlsym(h, entry.c_str());
  if (const char* why = ::dlerror()) report(3, kLoaderError, why);
  if (!p) report(3, kLoaderError, (path + ": " + entry + ": symbol is null").c_str());
  if (std::optional<Error> other = mappedFrom(path, p, id)) report(3, kOther, other->text.c_str());
  report(3, kOk, nullptr);
}

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

// Waits until the child has ended or the deadline passed; true when it ended. A pidfd says when
// the child has exited; kernels without one (before 5.3) see the report pipe close instead, and
// the exit that follows at once is polled for.
bool waitEnded(pid_t pid, int reportFd, Clock::time_point deadline) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // On the pipe only its hang-up counts, not the report that comes before it.
  struct pollfd p {pidfd >= 0 ? pidfd : reportFd, static_cast<short>(pidfd >= 0 ? POLLIN : 0), 0};
  int rc;
  while ((rc = ::poll(&p, 1, msLeft(deadline))) < 0 && errno == EINTR) {
  }
  if (pidfd >= 0) ::close(pidfd);
  if (rc <= 0) return false;
  if (pidfd >= 0) return true;
  while (true) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      return true;
    }
    if (msLeft(deadline) == 0) return false;
    ::poll(nullptr, 0, 1);
  }
}

}  // namespace

PathResult ExecutablePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return PathResult{"", Wrap("readlink /proc/self/exe", FromErrno(errno))};
  return PathResult{std::string(buf, static_cast<size_t>(n)), std::nullopt};
}

std::optional<Error> ProbeModule(const std::string& path, const std::string& entry, int fd, int timeoutMs) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return loaderError(path + ": " + std::strerror(errno));
  const FileId id{st.st_dev, st.st_ino};
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Wrap("trial load: pipe", FromErrno(errno));
  // A process the module's start-up left behind may hold the pipe open: reads never wait.
  ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
  sigset_t all, old;
  sigfillset(&all);
  // No handler of the parent may run in the child before the child has reset it.
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t parent = ::getpid();
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    trialLoad(path, entry, id, pipeFds[1], parent, old);
  }
  int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(pipeFds[1]);
  if (pid < 0) {
    ::close(pipeFds[0]);
    return Wrap("trial load: fork", FromErrno(forkErr));
  }
  if (!waitEnded(pid, pipeFds[0], deadline)) {
    ::close(pipeFds[0]);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Error{"loading it did not finish within " + std::to_string((timeoutMs + 999) / 1000) +
                     " s: a library it needs hangs in its start-up, or the disk is far too slow",
                 nullptr};
  }
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (got != pid) {
    int e = errno;
    ::close(pipeFds[0]);
    return Wrap("trial load: wait", FromErrno(e));
  }
  // The child has ended: whatever it wrote is in the pipe.
  std::string said;
  char buf[1024];
  while (said.size() <= kMostReported) {
    ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  // Only the child's own report and exit say the load went through; anything else, a signal, the
  // loader's abort (status 127 with its "Inconsistency detected" text) or an exit from inside the
  // load, is what the loader did with a damaged file.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || said.empty()) return Error{kDamaged, nullptr};
  std::string text = said.substr(1);
  switch (said[0]) {
    case kOk:
      return std::nullopt;
    case kLoaderError:
      return loaderError(text.empty() ? path + ": cannot be loaded" : text);
    case kOther:
      return Error{text, nullptr};
    case kSetUp:
      return Error{"the trial load could not start: " + text, nullptr};
    default:
      return Error{kDamaged, nullptr};
  }
}

ModuleResult LoadModule(const std::string& path, const std::string& entry, int timeoutMs) {
  ModuleResult out;
  // Non-blocking, so a FIFO or a device at the path cannot hold the open up.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    out.err = loaderError(path + ": cannot open shared object file: " + std::strerror(errno));
    return out;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    out.err = loaderError(path + ": " + std::strerror(errno));
    ::close(fd);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    out.err = loaderError(path + ": not a regular file");
    return out;
  }
  if (const char* bad = verdictText(CheckElfObject(fd, static_cast<uint64_t>(st.st_size)))) {
    ::close(fd);
    out.err = Error{bad, nullptr};
    return out;
  }
  out.err = ProbeModule(path, entry, fd, timeoutMs);
  ::close(fd);
  if (out.err) return out;
  ::dlerror();
  out.handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!out.handle) {
    const char* why = ::dlerror();
    out.err = loaderError(why ? why : path + ": cannot be loaded");
    return out;
  }
  out.entry = ::dlsym(out.handle, entry.c_str());
  if (const char* why = ::dlerror()) {
    out.err = loaderError(why);
  } else if (!out.entry) {
    out.err = loaderError(path + ": " + entry + ": symbol is null");
  } else {
    out.err = mappedFrom(path, out.entry, FileId{st.st_dev, st.st_ino});
  }
  if (out.err) out.entry = nullptr;
  return out;
}

}  // namespace sys
