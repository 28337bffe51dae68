// POSIX implementation of the scoped raw mode and its signal-time restore.
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "utils/sys/rawmode.h"

namespace sys {
namespace {

// Read by the signal handler; written only while no handler of ours is installed.
int g_fd = -1;
struct termios g_saved;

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
  for (int i = 0; i < kNumSignals; ++i) {
    struct sigaction cur {};
    if (::sigaction(kSignals[i], nullptr, &cur) != 0) continue;
    if (cur.sa_handler != SIG_DFL || (cur.sa_flags & SA_SIGINFO)) continue;
    struct sigaction sa {};
    sa.sa_handler = restoreAndDie;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) sigaddset(&sa.sa_mask, s);
    sa.sa_flags = SA_RESETHAND;
    hooked_[i] = ::sigaction(kSignals[i], &sa, &old_[i]) == 0;
  }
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
  for (int i = 0; i < kNumSignals; ++i) {
    if (hooked_[i]) ::sigaction(kSignals[i], &old_[i], nullptr);
    hooked_[i] = false;
  }
}

}  // namespace sys
