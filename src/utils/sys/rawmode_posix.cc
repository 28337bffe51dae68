// POSIX implementation of the scoped raw mode and its signal-time restore.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>

#include "utils/sys/rawmode.h"

namespace sys {
namespace {

// Read by the signal handler; written only while no handler of ours is installed.
int g_fd = -1;
struct termios g_saved;

std::terminate_handler g_oldTerminate = nullptr;

// Signals whose default action ends the process; the others stop, continue or do nothing.
bool endsTheProcess(int sig) {
  switch (sig) {
    case SIGKILL: case SIGSTOP: case SIGCHLD: case SIGCONT: case SIGTSTP: case SIGTTIN: case SIGTTOU:
    case SIGURG: case SIGWINCH:
      return false;
    default:
      return sig <= SIGSYS || (sig >= SIGRTMIN && sig <= SIGRTMAX);
  }
}

void restoreAndTerminate() {
  ::tcsetattr(g_fd, TCSANOW, &g_saved);
  if (g_oldTerminate) g_oldTerminate();
  std::abort();
}

void restoreAndDie(int sig) {
  // SA_RESETHAND has put back the default action; the raised signal is delivered on return.
  ::tcsetattr(g_fd, TCSANOW, &g_saved);
  ::raise(sig);
}

}  // namespace

RawMode::RawMode(int fd) : fd_(fd) {
  if (::tcgetattr(fd, &g_saved) != 0) {
    err_ = FromErrno(errno);
    return;
  }
  g_fd = fd;
  // Hooks first, raw mode second, so no moment passes in raw mode without them.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (!endsTheProcess(sig)) continue;
    struct sigaction cur {};
    if (::sigaction(sig, nullptr, &cur) != 0) continue;
    if (cur.sa_handler != SIG_DFL || (cur.sa_flags & SA_SIGINFO)) continue;
    struct sigaction sa {};
    sa.sa_handler = restoreAndDie;
    sigfillset(&sa.sa_mask);  // one restore at a time
    sa.sa_flags = SA_RESETHAND;
    hooked_[sig] = ::sigaction(sig, &sa, &old_[sig]) == 0;
  }
  g_oldTerminate = std::set_terminate(restoreAndTerminate);
  terminateHooked_ = true;
  RawResult r = MakeRaw(fd);
  if (r.err) {
    err_ = r.err;
    unhook();
    return;
  }
  saved_ = r.state;
}

RawMode::~RawMode() {
  if (err_) return;
  Restore(fd_, saved_);  // a failure leaves nothing better to do
  unhook();
}

void RawMode::unhook() {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (hooked_[sig]) ::sigaction(sig, &old_[sig], nullptr);
    hooked_[sig] = false;
  }
  if (terminateHooked_) std::set_terminate(g_oldTerminate);
  terminateHooked_ = false;
}

}  // namespace sys
