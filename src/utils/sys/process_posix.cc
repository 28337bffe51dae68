// POSIX implementation of child processes on posix_spawn.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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
    default: return nullptr;
  }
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

Spawned spawn(const std::string& path, const Command& cmd) {
  Spawned s;
  int pipeFds[2] = {-1, -1};
  if (cmd.out == Output::Capture && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    s.err = FromErrno(errno);
    return s;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (cmd.in == Input::Null) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (cmd.out == Output::Null) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else if (cmd.out == Output::Capture) {
    posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 2);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv;
  argv.reserve(cmd.args.size() + 1);
  argv.push_back(cmd.program);
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  auto cargv = cArgv(argv);
  int rc = ::posix_spawn(&s.pid, path.c_str(), &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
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

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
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
    return std::string("signal: ") + (name ? name : "signal " + std::to_string(sig));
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
  std::string text = WaitStatusText(waitFor(s.pid));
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

Error Exec(const std::string& path, const std::vector<std::string>& argv) {
  auto cargv = cArgv(argv);
  // Dispositions set to ignored (a server ignores SIGPIPE) would survive execve. They are put
  // back when execve fails, since the installer then goes on running.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  std::vector<struct sigaction> saved(NSIG);
  std::vector<bool> changed(NSIG, false);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    changed[sig] = ::sigaction(sig, &dfl, &saved[sig]) == 0;
  }
  sigset_t none, oldMask;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, &oldMask);
  ::execve(path.c_str(), cargv.data(), environ);
  int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (changed[sig]) ::sigaction(sig, &saved[sig], nullptr);
  }
  return Error{"fork/exec " + path + ": " + FromErrno(err).text, nullptr};
}

uid_t EffectiveUid() { return ::geteuid(); }

}  // namespace sys
