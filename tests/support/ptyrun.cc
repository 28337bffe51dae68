// Child processes on a pseudo-terminal or on pipes, for tests of terminal behaviour.
#include "ptyrun.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace testsupport {
namespace {

int g_pokeFd = -1;  // in a child: the read end of its poke pipe

using Clock = std::chrono::steady_clock;

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Everything already in a pipe whose writer has ended.
std::string readAvailable(int fd) {
  std::string data;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

int decodeStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

void pipeOrThrow(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

// The end of a child: hand over the report, leave without running the parent's exit handlers.
[[noreturn]] void finishChild(const ChildFn& fn, int reportFd) {
  std::string report = fn();
  writeAll(reportFd, report);
  ::_exit(0);
}

// The child of a PtyRun::Job: a shell that runs fn as its foreground job, tells the parent the
// job's pid, obeys the parent's fg ('f'), bg ('b') and give-the-terminal ('g') commands,
// acknowledging each once done (the job sent SIGCONT, but for 'g'), and ends with the job's
// status once the job has ended.
[[noreturn]] void runShell(const ChildFn& fn, int reportFd, int commandFd, int replyFd) {
  constexpr int kJobSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};
  // As a shell does: job control never stops the shell itself (its tcsetpgrp included).
  for (int sig : kJobSignals) ::signal(sig, SIG_IGN);
  pid_t job = ::fork();
  if (job < 0) ::_exit(127);
  if (job == 0) {
    ::setpgid(0, 0);
    ::tcsetpgrp(0, ::getpid());
    for (int sig : kJobSignals) ::signal(sig, SIG_DFL);
    ::close(commandFd);
    ::close(replyFd);
    finishChild(fn, reportFd);
  }
  ::setpgid(job, job);  // on both sides, so the terminal goes to the group whichever runs first
  ::tcsetpgrp(0, job);
  ::close(reportFd);
  writeAll(replyFd, std::string_view(reinterpret_cast<const char*>(&job), sizeof job));
  // This glibc's <sys/pidfd.h> lacks C linkage, hence the bare system call.
  int ended = static_cast<int>(::syscall(SYS_pidfd_open, job, 0));
  for (;;) {
    struct pollfd p[2] = {{commandFd, POLLIN, 0}, {ended, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) {
      int raw = 0;
      ::waitpid(job, &raw, 0);
      ::_exit(decodeStatus(raw));
    }
    char c = 0;
    if (::read(commandFd, &c, 1) != 1) {
      commandFd = -1;  // the parent is gone: poll ignores it from now on
      continue;
    }
    ::tcsetpgrp(0, c == 'b' ? ::getpgrp() : job);
    if (c != 'g') ::kill(-job, SIGCONT);
    writeAll(replyFd, "k");
  }
}

// The fields of /proc/<pid>/stat from the state letter on; empty when the process is gone. The
// name before them may hold spaces and parentheses, so they start after the last ')'.
std::string statFields(pid_t pid) {
  std::string stat;
  if (int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    stat = readAvailable(fd);
    ::close(fd);
  }
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2) : std::string();
}

int remainingMs(Clock::time_point deadline, int cap) {
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  if (left < 0) return 0;
  return left < cap ? static_cast<int>(left) : cap;
}

}  // namespace

Pty::Pty(ChildFn fn, int cols, int rows, PtyRun run) {
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty failed");
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  ::tcgetattr(slave_, &initial_);
  int poke[2], report[2], toShell[2] = {-1, -1}, fromShell[2] = {-1, -1};
  pipeOrThrow(poke);
  pipeOrThrow(report);
  if (run == PtyRun::Job) {
    pipeOrThrow(toShell);
    pipeOrThrow(fromShell);
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    struct rlimit noCore {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::setsid();
    ::ioctl(slave_, TIOCSCTTY, 0);
    ::dup2(slave_, 0);
    ::dup2(slave_, 1);
    ::dup2(slave_, 2);
    ::close(master_);
    ::close(poke[1]);
    ::close(report[0]);
    g_pokeFd = poke[0];
    if (run == PtyRun::Job) {
      ::close(toShell[1]);
      ::close(fromShell[0]);
      runShell(fn, report[1], toShell[0], fromShell[1]);
    }
    finishChild(fn, report[1]);
  }
  ::close(poke[0]);
  ::close(report[1]);
  pokeWrite_ = poke[1];
  reportRead_ = report[0];
  if (run == PtyRun::Job) {
    ::close(toShell[0]);
    ::close(fromShell[1]);
    shellWrite_ = toShell[1];
    shellRead_ = fromShell[0];
    if (!readReply(&job_, sizeof job_)) {
      ::kill(pid_, SIGKILL);  // no destructor runs after a throw here
      ::waitpid(pid_, nullptr, 0);
      throw std::runtime_error("the shell did not start its job");
    }
  }
}

Pty::~Pty() {
  if (pid_ > 0 && status_ < 0) {
    if (job_ > 0) ::kill(job_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {master_, slave_, pokeWrite_, shellWrite_, shellRead_, reportRead_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool Pty::readSome(Millis wait) {
  struct pollfd p {master_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (r <= 0 || !(p.revents & POLLIN)) return false;
  char buf[4096];
  ssize_t n = ::read(master_, buf, sizeof buf);
  if (n <= 0) return false;
  out_.append(buf, static_cast<size_t>(n));
  return true;
}

void Pty::Type(std::string_view keys) { writeAll(master_, keys); }

void Pty::Send(std::string_view keys) {
  Type(keys);
  // Polling the slave pushes pending input through the line discipline first, so "nothing to
  // read" means the child has taken the keys.
  auto deadline = Clock::now() + kPtyTimeout;
  while (Clock::now() < deadline) {
    struct pollfd p {slave_, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) return;
    if (status_ >= 0) return;
    readSome(Millis(5));
  }
  throw std::runtime_error("child did not read the keys");
}

bool Pty::WaitFor(std::string_view needle, size_t from, Millis timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (out_.size() >= from && out_.find(needle, from) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    readSome(Millis(remainingMs(deadline, 50)));
  }
}

void Pty::Drain(Millis wait) {
  auto deadline = Clock::now() + wait;
  while (Clock::now() < deadline) readSome(Millis(remainingMs(deadline, 50)));
}

int Pty::Wait(Millis timeout) {
  if (status_ >= 0) return status_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = decodeStatus(raw);
      while (readSome(Millis(0))) {
      }
      report_ = readAvailable(reportRead_);
      return status_;
    }
    if (Clock::now() >= deadline) return -1;
    readSome(Millis(10));
  }
}

void Pty::Signal(int sig) { ::kill(pid(), sig); }

bool Pty::readReply(void* buf, size_t size) {
  auto deadline = Clock::now() + kPtyTimeout;
  for (size_t got = 0; got < size;) {
    struct pollfd p {shellRead_, POLLIN, 0};
    if (::poll(&p, 1, remainingMs(deadline, 1000)) <= 0) {
      if (Clock::now() >= deadline) return false;
      continue;
    }
    ssize_t n = ::read(shellRead_, static_cast<char*>(buf) + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

void Pty::shellCommand(char command) {
  writeAll(shellWrite_, std::string_view(&command, 1));
  char ack;
  if (!readReply(&ack, 1)) throw std::runtime_error("the shell did not continue its job");
}

void Pty::Foreground() { shellCommand('f'); }

void Pty::Background() { shellCommand('b'); }

void Pty::GiveTerminal() { shellCommand('g'); }

char Pty::WaitState(std::string_view states, Millis timeout) { return WaitStateOf(pid(), states, timeout); }

char Pty::WaitStateOf(pid_t pid, std::string_view states, Millis timeout) {
  auto deadline = Clock::now() + timeout;
  for (char state = '?';; readSome(Millis(remainingMs(deadline, 5)))) {
    if (char now = ProcessState(pid); now != '?') state = now;
    if (states.find(state) != std::string_view::npos || Clock::now() >= deadline) return state;
  }
}

void Pty::Poke() { writeAll(pokeWrite_, "."); }

struct termios Pty::Mode() const {
  struct termios t {};
  ::tcgetattr(slave_, &t);
  return t;
}

void Pty::SetMode(const struct termios& mode) {
  if (::tcsetattr(slave_, TCSANOW, &mode) != 0) throw std::runtime_error("tcsetattr failed");
}

void WaitPoke() {
  char c;
  while (::read(g_pokeFd, &c, 1) < 0 && errno == EINTR) {
  }
}

char ProcessState(pid_t pid) {
  std::string stat = statFields(pid);
  return stat.size() > 0 ? stat[0] : '?';
}

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (!proc) return children;
  while (struct dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    // The parent follows the state.
    std::string stat = statFields(static_cast<pid_t>(pid));
    if (stat.size() > 2 && std::strtol(stat.c_str() + 2, nullptr, 10) == parent) children.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return children;
}

bool SameMode(const struct termios& a, const struct termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

ChildResult RunPiped(const ChildFn& fn, const std::string& input) {
  int in[2], out[2], report[2];
  pipeOrThrow(in);
  pipeOrThrow(out);
  pipeOrThrow(report);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    // Without exec nothing closes these: a child holding the input's write end never sees its end.
    for (int fd : {in[0], in[1], out[0], out[1], report[0]}) ::close(fd);
    finishChild(fn, report[1]);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(report[1]);
  // A child that reads less than it is given must not kill us; later tests' children must not
  // inherit the ignore.
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGPIPE, &ign, &old);
  writeAll(in[1], input);
  ::close(in[1]);
  ::sigaction(SIGPIPE, &old, nullptr);
  ChildResult res;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    res.out.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  res.status = decodeStatus(raw);
  res.report = readAvailable(report[0]);
  ::close(report[0]);
  return res;
}

std::vector<std::string> RunCapturingWrites(const ChildFn& fn) {
  int sock[2], report[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sock) != 0) throw std::runtime_error("socketpair");
  pipeOrThrow(report);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(sock[1], 1);
    ::close(sock[0]);
    ::close(sock[1]);
    ::close(report[0]);
    finishChild(fn, report[1]);
  }
  ::close(sock[1]);
  ::close(report[1]);
  std::vector<std::string> writes;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::recv(sock[0], buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    writes.emplace_back(buf.data(), static_cast<size_t>(n));
  }
  ::close(sock[0]);
  ::waitpid(pid, nullptr, 0);
  ::close(report[0]);
  return writes;
}

}  // namespace testsupport
