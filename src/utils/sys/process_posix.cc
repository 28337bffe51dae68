// POSIX implementation of child processes on posix_spawn.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "utils/sys/fs.h"
#include "utils/sys/process.h"
#include "utils/sys/text.h"

extern char** environ;

namespace sys {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  return ::access(path.c_str(), X_OK) == 0;
}

// Lower-case names of the signals this platform has, as the C library words them.
const char* signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
#ifdef SIGSTKFLT
    case SIGSTKFLT: return "stack fault";
#endif
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
#ifdef SIGPWR
    case SIGPWR: return "power failure";
#endif
    case SIGSYS: return "bad system call";
#ifdef SIGINFO
    case SIGINFO: return "information request";
#endif
#ifdef SIGEMT
    case SIGEMT: return "EMT trap";
#endif
    default: return nullptr;
  }
}

// The signal state and open-file limit the process was started with, handed on to children and
// to Exec.
struct StartState {
  bool recorded = false;
  sigset_t ignored;  // dispositions that were "ignore"
  sigset_t mask;
  bool hasFileLimit = false;
  rlim_t fileLimit = 0;  // the soft limit on open descriptors
};
StartState g_start;

bool catchable(int sig) { return sig != SIGKILL && sig != SIGSTOP; }

bool ignoredAtStart(int sig) { return g_start.recorded && sigismember(&g_start.ignored, sig) == 1; }

sigset_t startMask() {
  sigset_t m;
  if (g_start.recorded) return g_start.mask;
  sigemptyset(&m);
  return m;
}

// What a child or the exec'd program gets for sig: ignored when it was ignored at start, else the
// default. Async-signal-safe, for the fork path's child.
struct sigaction startAction(int sig) {
  struct sigaction sa {};
  sa.sa_handler = ignoredAtStart(sig) ? SIG_IGN : SIG_DFL;
  sigemptyset(&sa.sa_mask);
  return sa;
}

bool ignoredNow(int sig) {
  struct sigaction cur {};
  return ::sigaction(sig, nullptr, &cur) == 0 && !(cur.sa_flags & SA_SIGINFO) && cur.sa_handler == SIG_IGN;
}

// The open-file limit a child should get when the process has changed its own since start-up
// (the web server raises it); nothing when it is unchanged.
std::optional<struct rlimit> startFileLimit() {
  struct rlimit now {};
  if (!g_start.hasFileLimit || ::getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur == g_start.fileLimit)
    return std::nullopt;
  // Programs written for the usual soft limit (select() past 1024 descriptors fails) get it back.
  if (g_start.fileLimit <= now.rlim_max) now.rlim_cur = g_start.fileLimit;
  return now;
}

// posix_spawn can reset a signal to its default but cannot make it ignored: a signal ignored at
// start that is no longer ignored (SIGCHLD, put back at start-up) needs the fork path, and so
// does a changed open-file limit, which posix_spawn cannot set at all.
bool needsForkPath() {
  if (!g_start.recorded) return false;
  if (startFileLimit()) return true;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (catchable(sig) && ignoredAtStart(sig) && !ignoredNow(sig)) return true;
  }
  return false;
}

std::vector<char*> cArgv(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Resolves cmd.program to a path the way Run reports it.
LookResult resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return LookResult{program, std::nullopt};
  return LookPath(program);
}

struct Spawned {
  pid_t pid = -1;
  int readFd = -1;  // capture pipe, or -1
  std::optional<Error> err;
};

// The fork-and-exec way of spawning, for a child state posix_spawn cannot give. Between fork
// and execve the child only makes async-signal-safe calls.
int forkSpawn(pid_t& pid, const std::string& path, const Command& cmd, int captureFd, char* const* argv) {
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return errno;
  const sigset_t mask = startMask();
  const std::optional<struct rlimit> fileLimit = startFileLimit();
  sigset_t all, old;
  sigfillset(&all);
  // No handler of the installer may run in the child before its dispositions are reset.
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid = ::fork();
  if (pid == 0) {
    for (int sig = 1; sig < NSIG; ++sig) {
      if (!catchable(sig)) continue;
      struct sigaction sa = startAction(sig);
      ::sigaction(sig, &sa, nullptr);
    }
    int ok = 0;
    if (fileLimit) ok |= ::setrlimit(RLIMIT_NOFILE, &*fileLimit) != 0;
    if (cmd.in == Input::Null) {
      int fd = ::open("/dev/null", O_RDONLY);
      ok |= fd < 0 || (fd != 0 && (::dup2(fd, 0) < 0 || ::close(fd) < 0));
    } else if (cmd.in == Input::Fd) {
      ok |= cmd.inFd == 0 ? ::fcntl(0, F_SETFD, 0) < 0 : ::dup2(cmd.inFd, 0) < 0;
    }
    if (cmd.out == Output::Null) {
      int fd = ::open("/dev/null", O_WRONLY);
      ok |= fd < 0 || (fd != 1 && (::dup2(fd, 1) < 0 || ::close(fd) < 0)) || ::dup2(1, 2) < 0;
    } else if (cmd.out == Output::Capture) {
      ok |= ::dup2(captureFd, 1) < 0 || ::dup2(captureFd, 2) < 0;
    }
    if (ok == 0) {
      // Keep only 0-2 and the error pipe, moved to 3 and closed by a successful exec.
      if (errPipe[1] != 3 && ::dup2(errPipe[1], 3) == 3) {
        ::fcntl(3, F_SETFD, FD_CLOEXEC);
        errPipe[1] = 3;
      }
      CloseFrom(errPipe[1] + 1);
      ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
      ::execve(path.c_str(), argv, environ);
    }
    int e = errno;
    while (::write(errPipe[1], &e, sizeof e) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(errPipe[1]);
  if (pid < 0) {
    ::close(errPipe[0]);
    return forkErr;
  }
  int childErr = 0;
  ssize_t n;
  while ((n = ::read(errPipe[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  ::close(errPipe[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return childErr;
  }
  return 0;
}

int posixSpawn(pid_t& pid, const std::string& path, const Command& cmd, int captureFd, char* const* argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (cmd.in == Input::Null) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (cmd.in == Input::Fd) posix_spawn_file_actions_adddup2(&fa, cmd.inFd, 0);
  if (cmd.out == Output::Null) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else if (cmd.out == Output::Capture) {
    posix_spawn_file_actions_adddup2(&fa, captureFd, 1);
    posix_spawn_file_actions_adddup2(&fa, captureFd, 2);
  }
  // Sockets and files held without close-on-exec stay with the installer.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Handlers never survive exec; what was ignored at start stays ignored (it still is: the
  // fork path covers the other case), everything else goes back to its default.
  sigset_t dfl;
  sigemptyset(&dfl);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (catchable(sig) && !ignoredAtStart(sig)) sigaddset(&dfl, sig);
  }
  const sigset_t mask = startMask();
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

Spawned spawn(const std::string& path, const Command& cmd) {
  Spawned s;
  int pipeFds[2] = {-1, -1};
  if (cmd.out == Output::Capture && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    s.err = FromErrno(errno);
    return s;
  }
  std::vector<std::string> argv;
  argv.reserve(cmd.args.size() + 1);
  argv.push_back(cmd.program);
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  auto cargv = cArgv(argv);
  int rc = needsForkPath() ? forkSpawn(s.pid, path, cmd, pipeFds[1], cargv.data())
                           : posixSpawn(s.pid, path, cmd, pipeFds[1], cargv.data());
  if (pipeFds[1] >= 0) ::close(pipeFds[1]);
  if (rc != 0) {
    if (pipeFds[0] >= 0) ::close(pipeFds[0]);
    s.pid = -1;
    s.err = Error{"fork/exec " + path + ": " + FromErrno(rc).text, nullptr};
    return s;
  }
  s.readFd = pipeFds[0];
  return s;
}

// The wait status, or an error when the child could not be waited for (reaped by someone else).
struct Waited {
  int status = 0;
  std::optional<Error> err;
};

Waited waitFor(pid_t pid) {
  Waited w;
  while (::waitpid(pid, &w.status, 0) < 0) {
    if (errno == EINTR) continue;
    w.err = Error{"wait: " + FromErrno(errno).text, nullptr};
    break;
  }
  return w;
}

}  // namespace

LookResult LookPath(const std::string& name) {
  Error notFound{"exec: \"" + name + "\": executable file not found in $PATH", nullptr};
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return LookResult{name, std::nullopt};
    return LookResult{"", Error{"exec: \"" + name + "\": " + FromErrno(errno ? errno : ENOENT).text, nullptr}};
  }
  if (name.empty()) return LookResult{"", notFound};
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  size_t start = 0;
  while (true) {
    size_t end = path.find(':', start);
    std::string_view dir = std::string_view(path).substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry is the current folder; the joined path is cleaned ("/usr/bin/" + "node").
    std::string candidate = JoinPath(dir.empty() ? std::string(".") : std::string(dir), name);
    if (isExecutableFile(candidate)) {
      // A match found through a relative entry is refused rather than run from the current folder.
      if (candidate[0] != '/') return LookResult{"", notFound};
      return LookResult{candidate, std::nullopt};
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return LookResult{"", notFound};
}

std::string WaitStatusText(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? std::string() : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = signalName(sig);
    if (name) return std::string("signal: ") + name;
    if (sig >= SIGRTMIN && sig <= SIGRTMAX) return "signal: real-time signal " + std::to_string(sig - SIGRTMIN);
    return "signal: signal " + std::to_string(sig);
  }
  return "exit status " + std::to_string(status);
}

RunResult Run(const Command& cmd) {
  RunResult r;
  LookResult found = resolve(cmd.program);
  if (!found.ok()) {
    r.err = found.err;
    return r;
  }
  Spawned s = spawn(found.path, cmd);
  if (s.err) {
    r.err = s.err;
    return r;
  }
  if (s.readFd >= 0) {
    char buf[16384];
    while (true) {
      ssize_t n = ::read(s.readFd, buf, sizeof buf);
      if (n > 0) {
        r.output.append(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    ::close(s.readFd);
  }
  Waited w = waitFor(s.pid);
  if (w.err) {
    r.err = w.err;
    return r;
  }
  std::string text = WaitStatusText(w.status);
  if (!text.empty()) r.err = Error{text, nullptr};
  return r;
}

std::optional<Error> Start(const Command& cmd) {
  LookResult found = resolve(cmd.program);
  if (!found.ok()) return found.err;
  Command c = cmd;
  if (c.out == Output::Capture) c.out = Output::Null;
  Spawned s = spawn(found.path, c);
  if (s.err) return s.err;
  // Reap it in the background so no zombie stays behind while the installer runs.
  pid_t pid = s.pid;
  std::thread([pid] { waitFor(pid); }).detach();
  return std::nullopt;
}

void InitProcess() {
  sigemptyset(&g_start.ignored);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (catchable(sig) && ignoredNow(sig)) sigaddset(&g_start.ignored, sig);
  }
  ::pthread_sigmask(SIG_SETMASK, nullptr, &g_start.mask);
  struct rlimit files {};
  g_start.hasFileLimit = ::getrlimit(RLIMIT_NOFILE, &files) == 0;
  g_start.fileLimit = files.rlim_cur;
  g_start.recorded = true;
  // With SIGCHLD ignored the kernel reaps every child and no exit status can be read.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGCHLD, &dfl, nullptr);
}

Error Exec(const std::string& path, const std::vector<std::string>& argv) {
  auto cargv = cArgv(argv);
  // The program gets the start-up signal state; what the installer changed since (an ignored
  // SIGPIPE, handlers) is put back, and all of it is restored when execve fails.
  std::vector<struct sigaction> saved(NSIG);
  std::vector<bool> changed(NSIG, false);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (!catchable(sig)) continue;
    struct sigaction want = startAction(sig);
    changed[sig] = ::sigaction(sig, &want, &saved[sig]) == 0;
  }
  const sigset_t mask = startMask();
  sigset_t oldMask;
  ::pthread_sigmask(SIG_SETMASK, &mask, &oldMask);
  struct rlimit ownFiles {};
  const std::optional<struct rlimit> fileLimit = startFileLimit();
  const bool limitSet = fileLimit && ::getrlimit(RLIMIT_NOFILE, &ownFiles) == 0 &&
                        ::setrlimit(RLIMIT_NOFILE, &*fileLimit) == 0;
  // Only 0-2 reach the program; close-on-exec is harmless to keep if execve fails.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    long most = ::sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (most > 0 ? most : 1024); ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  ::execve(path.c_str(), cargv.data(), environ);
  int err = errno;
  if (limitSet) ::setrlimit(RLIMIT_NOFILE, &ownFiles);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (changed[sig]) ::sigaction(sig, &saved[sig], nullptr);
  }
  return Error{"fork/exec " + path + ": " + FromErrno(err).text, nullptr};
}

uid_t EffectiveUid() { return ::geteuid(); }

void CloseFrom(int from) {
  if (::close_range(static_cast<unsigned>(from), ~0U, 0) == 0) return;
  long most = ::sysconf(_SC_OPEN_MAX);
  for (long fd = from; fd < (most > 0 ? most : 1024); ++fd) ::close(static_cast<int>(fd));
}

}  // namespace sys
