// POSIX run-time loading: ELF checks, a trial load in a child, then dlopen by path and dlsym.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "utils/sys/dynload.h"
#include "utils/sys/elfcheck.h"
#include "utils/sys/maps.h"
#include "utils/sys/process.h"
#include "utils/sys/term.h"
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

// A page of the checked file, mapped so that the kernel lists it in the same table as the
// loader's mappings of the module; gone with the object (a forked child keeps it).
class CheckedPage {
 public:
  explicit CheckedPage(int fd) : len_(pageSize()), addr_(::mmap(nullptr, len_, PROT_READ, MAP_PRIVATE, fd, 0)) {}
  ~CheckedPage() {
    if (addr_ != MAP_FAILED) ::munmap(addr_, len_);
  }
  CheckedPage(const CheckedPage&) = delete;
  CheckedPage& operator=(const CheckedPage&) = delete;
  bool mapped() const { return addr_ != MAP_FAILED; }
  uintptr_t at() const { return reinterpret_cast<uintptr_t>(addr_); }

 private:
  static size_t pageSize() {
    long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<size_t>(n) : 4096;
  }
  size_t len_;
  void* addr_;
};

Error mapError(const std::string& path, int err) {
  return loaderError(path + ": failed to map the file: " + std::strerror(err));
}

// Whether the mapping that holds addr comes from the checked file: no error when it does.
std::optional<Error> mappedFrom(const std::string& path, const void* addr, uintptr_t checked) {
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Wrap("open /proc/self/maps", FromErrno(errno));
  SameMapping same = CompareMappings(fd, reinterpret_cast<uintptr_t>(addr), checked);
  ::close(fd);
  switch (same) {
    case SameMapping::Same:
      return std::nullopt;
    case SameMapping::NotFound:
      return Error{"no mapping in /proc/self/maps holds the loaded entry or the checked file", nullptr};
    case SameMapping::Different:
      break;
  }
  return Error{ShortText(path + ": the file was replaced while it was being loaded"), nullptr};
}

// What the child tells the parent: one kind byte, then for an error the loader's text.
// kOther: the loaded entry is not in the file checked; kSetUp: the child could not set itself up.
enum : char { kOk = 'O', kLoaderError = 'E', kOther = 'R', kSetUp = 'S' };
constexpr size_t kMostReported = 4096;

// The parent has no thread yet (see LoadModule), so the child may allocate and write freely.
[[noreturn]] void report(int fd, char kind, const char* text) {
  char buf[1 + kMostReported];
  buf[0] = kind;
  size_t n = text ? std::min(std::strlen(text), kMostReported) : 0;
  if (n > 0) std::memcpy(buf + 1, text, n);
  WriteAll(fd, std::string_view(buf, 1 + n));
  ::_exit(0);
}

// The child: nothing of the parent's but the environment, the loader's state, the checked page
// and the report pipe.
[[noreturn]] void trialLoad(const std::string& path, const std::string& entry, uintptr_t checked, int reportFd,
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
  // pipe is first moved above 0-2, which may have been closed when the parent started. It stays
  // close-on-exec: a program that a library's start-up runs must not hold it.
  int r = ::fcntl(reportFd, F_DUPFD_CLOEXEC, 3);
  int null = ::open("/dev/null", O_RDWR);
  if (r < 0 || null < 0) {
    report(reportFd, kSetUp, (std::string(r < 0 ? "dup: " : "open /dev/null: ") + std::strerror(errno)).c_str());
  }
  for (int d = 0; d <= 2; ++d) ::dup2(null, d);
  if (r != 3 && ::dup3(r, 3, O_CLOEXEC) != 3) report(r, kSetUp, (std::string("dup3: ") + std::strerror(errno)).c_str());
  CloseFrom(4);
  ::dlerror();
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) report(3, kLoaderError, ::dlerror());
  void* p = ::dlsym(h, entry.c_str());
  if (const char* why = ::dlerror()) report(3, kLoaderError, why);
  if (!p) report(3, kLoaderError, (path + ": " + entry + ": symbol is null").c_str());
  if (std::optional<Error> other = mappedFrom(path, p, checked)) report(3, kOther, other->text.c_str());
  report(3, kOk, nullptr);
}

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

// A descriptor that becomes readable when pid has exited; -1 on kernels without pidfd_open
// (before 5.3) or where a filter refuses it.
int openPidfd(pid_t pid) {
#ifdef LUMO_TEST_HOOKS
  if (const char* v = std::getenv("LUMO_TEST_NO_PIDFD"); v && std::strcmp(v, "1") == 0) {
    errno = ENOSYS;
    return -1;
  }
#endif
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Adds what the report pipe holds now to said, up to the most a child reports; false once nothing
// more is to be read (the pipe's end, an error, or the bound reached).
bool takeReport(int fd, std::string& said) {
  char buf[1024];
  while (said.size() <= kMostReported) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      said.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return false;
}

enum class Waited { Ended, TimedOut, Failed };

// Without a pidfd the child's exit is looked for this often.
constexpr int kTickMs = 15;

// Waits until the child pid has ended and reaps it into info. The exit decides, never the pipe's
// end: a process that a library's start-up forked may hold the pipe open. Without a pidfd the
// report pipe (when reportFd is not -1) is read meanwhile, so that the report and the pipe's end
// wake the wait early; with one, a single wake-up at the exit is enough, as the whole report fits
// in the pipe. Failed leaves the errno in err.
Waited waitEnd(pid_t pid, int pidfd, int reportFd, std::string& said, Clock::time_point deadline, siginfo_t& info,
               int& err) {
  bool reading = reportFd >= 0 && pidfd < 0;
  for (;;) {
    info = siginfo_t{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      err = errno;
      return Waited::Failed;
    }
    if (info.si_pid == pid) return Waited::Ended;
    int left = msLeft(deadline);
    if (left == 0) return Waited::TimedOut;
    struct pollfd fds[2];
    nfds_t n = 0;
    if (pidfd >= 0) fds[n++] = pollfd{pidfd, POLLIN, 0};
    if (reading) fds[n++] = pollfd{reportFd, POLLIN, 0};
    int rc = ::poll(fds, n, pidfd >= 0 ? left : std::min(left, kTickMs));
    if (rc < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return Waited::Failed;
    }
    if (reading && fds[n - 1].revents != 0) reading = takeReport(reportFd, said);
  }
}

// How long a killed child may take to end before the wait for it gives up.
constexpr int kKilledEndMs = 5000;

// Kills the child and reaps it; false when it had not ended kKilledEndMs after the kill. Only our
// own unreaped child is signalled: through its pidfd, or by its number while waitid still shows it.
bool endChild(pid_t pid, int pidfd) {
  if (pidfd >= 0) {
    if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0) return true;
  } else {
    siginfo_t seen{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &seen, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    ::kill(pid, SIGKILL);
  }
  std::string none;
  siginfo_t info{};
  int err = 0;
  return waitEnd(pid, pidfd, -1, none, Clock::now() + std::chrono::milliseconds(kKilledEndMs), info, err) !=
         Waited::TimedOut;
}

// The trial load of the file whose page is mapped at checked.
std::optional<Error> probe(const std::string& path, const std::string& entry, uintptr_t checked, int timeoutMs) {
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
    trialLoad(path, entry, checked, pipeFds[1], parent, old);
  }
  int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(pipeFds[1]);
  if (pid < 0) {
    ::close(pipeFds[0]);
    return Wrap("trial load: fork", FromErrno(forkErr));
  }
  const int pidfd = openPidfd(pid);
  std::string said;
  siginfo_t info{};
  int err = 0;
  Waited waited = waitEnd(pid, pidfd, pipeFds[0], said, deadline, info, err);
  // Once the child has ended, whatever it wrote is in the pipe.
  if (waited == Waited::Ended) takeReport(pipeFds[0], said);
  ::close(pipeFds[0]);
  if (waited != Waited::Ended) {
    Error out = waited == Waited::TimedOut
                    ? Error{"loading it did not finish within " + std::to_string((timeoutMs + 999) / 1000) +
                                " s: a library it needs hangs in its start-up, or the disk is far too slow",
                            nullptr}
                    : Wrap("trial load: wait", FromErrno(err));
    if (!endChild(pid, pidfd)) {
      out.text += "; its process did not end within " + std::to_string(kKilledEndMs / 1000) + " s of being killed";
    }
    if (pidfd >= 0) ::close(pidfd);
    return out;
  }
  if (pidfd >= 0) ::close(pidfd);
  // Only the child's own report and exit say the load went through; anything else, a signal, the
  // loader's abort (status 127 with its "Inconsistency detected" text) or an exit from inside the
  // load, is what the loader did with a damaged file.
  if (info.si_code != CLD_EXITED || info.si_status != 0 || said.empty()) return Error{kDamaged, nullptr};
  std::string text = said.substr(1, kMostReported);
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

}  // namespace

PathResult ExecutablePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return PathResult{"", Wrap("readlink /proc/self/exe", FromErrno(errno))};
  return PathResult{std::string(buf, static_cast<size_t>(n)), std::nullopt};
}

std::optional<Error> ProbeModule(const std::string& path, const std::string& entry, int fd, int timeoutMs) {
  CheckedPage page(fd);
  if (!page.mapped()) return mapError(path, errno);
  return probe(path, entry, page.at(), timeoutMs);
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
  CheckedPage page(fd);
  int mapErr = errno;
  ::close(fd);
  if (!page.mapped()) {
    out.err = mapError(path, mapErr);
    return out;
  }
  out.err = probe(path, entry, page.at(), timeoutMs);
  if (out.err) return out;
  ::dlerror();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    out.err = loaderError(why ? why : path + ": cannot be loaded");
    return out;
  }
  out.entry = ::dlsym(handle, entry.c_str());
  if (const char* why = ::dlerror()) {
    out.err = loaderError(why);
  } else if (!out.entry) {
    out.err = loaderError(path + ": " + entry + ": symbol is null");
  } else {
    out.err = mappedFrom(path, out.entry, page.at());
  }
  if (out.err) out.entry = nullptr;
  return out;
}

}  // namespace sys
