// A program run as a conversation over pipes.
#include "session.h"

#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace testsupport {

Session::Session(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extraEnv) {
  int inPipe[2], outPipe[2], errPipe[2];
  // O_CLOEXEC closes these original pipe ends in the child at exec. The dup2 copies on 0, 1 and 2
  // lose the flag and stay open.
  if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  std::vector<std::string> args = argv, env = MergedEnv(extraEnv);
  // Built before the fork: while another thread runs (a fixture server), the child may hold a
  // copy of a lock that thread had taken, so it must not allocate before exec.
  std::vector<char*> cargv, cenv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  // SIGPIPE is ignored in the test process, so a Send to a program that has ended fails with an
  // error rather than killing the test.
  signal(SIGPIPE, SIG_IGN);
  pid_ = ::fork();
  // execve takes argv[0] as a path, with no PATH search. If it fails, the child leaves with 127,
  // and Wait then reports that code.
  if (pid_ == 0) {
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    // Started as from a shell: the test process's own ignored SIGPIPE is not the program's.
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  in_ = inPipe[1];
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
}

Session::~Session() {
  CloseInput();  // a child of the program still reading its input would keep the output open
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
}

bool Session::pump(int timeoutMs) {
  struct pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  int n = ::poll(fds, 2, timeoutMs);
  // EINTR counts as progress; a timeout or any other error gives false.
  if (n <= 0) return n < 0 && errno == EINTR;
  char buf[8192];
  bool any = false;
  for (int i = 0; i < 2; ++i) {
    // A closed pipe has fd -1, which poll skips. A read of zero or an error closes that pipe, and
    // the result is false only once both pipes are closed and nothing was read.
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
    int& fd = i == 0 ? outFd_ : errFd_;
    if (r > 0) {
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(r));
      any = true;
    } else {
      ::close(fd);
      fd = -1;
    }
  }
  return any || outFd_ >= 0 || errFd_ >= 0;
}

bool Session::WaitFor(const std::string& text, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    // Searches only standard output, from just past the previous match, so each call needs a new
    // occurrence. For example, two WaitFor("> ") calls need two prompts.
    size_t at = out_.find(text, matched_);
    if (at != std::string::npos) {
      matched_ = at + text.size();
      return true;
    }
    if (outFd_ < 0 && errFd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pump(static_cast<int>(left));
  }
}

void Session::Send(const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(in_, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

void Session::CloseInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Session::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int Session::Wait() {
  while (outFd_ >= 0 || errFd_ >= 0) pump(-1);
  // Both pipes are read to their end before waitpid, so a program blocked on a full pipe can still
  // finish. If pid_ was already reaped, status stays 0 and 0 is returned.
  int status = 0;
  if (pid_ > 0) {
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Session::Wait(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, ms.count()));
  };
  while (outFd_ >= 0 || errFd_ >= 0) {
    // The clamped time left is 0 once the deadline has passed, which gives -1 without another
    // poll.
    if (left() == 0) return -1;
    pump(left());
  }
  if (pid_ > 0) {
    // A pidfd becomes readable when the process ends, so this wait keeps the deadline. If
    // pidfd_open fails, the code falls back to the blocking Wait.
    int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (exited >= 0) {
      struct pollfd p = {exited, POLLIN, 0};
      int n;
      while ((n = ::poll(&p, 1, left())) < 0 && errno == EINTR) {
      }
      ::close(exited);
      if (n == 0) return -1;
    }
  }
  return Wait();
}

}  // namespace testsupport
