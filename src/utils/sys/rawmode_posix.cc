// POSIX implementation of the scoped raw mode and its signal-time restore, stop and continue.
#include <fcntl.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>

#include "utils/sys/ending_signals.h"
#include "utils/sys/io.h"
#include "utils/sys/rawmode.h"

namespace sys {
namespace {

// Read by the signal handlers; written only while no handler of ours is installed.
int g_fd = -1;
struct termios g_saved;
struct termios g_raw;
int g_wakeWrite = -1;           // a byte here wakes Wait after a continue
struct sigaction g_stopAction;  // ours for SIGTSTP, put back after each stop

// Whether the terminal is in our raw mode now; the handlers change it.
volatile sig_atomic_t g_isRaw = 0;

std::terminate_handler g_oldTerminate = nullptr;

// Gives the terminal its saved mode, unless a stop or a continue in the background left it so.
// Run with SIGTTOU blocked: from the background the terminal then takes the change instead of
// stopping the process.
void restoreIfRaw() {
  if (!g_isRaw) return;
  ::tcsetattr(g_fd, TCSANOW, &g_saved);
  g_isRaw = 0;
}

// Outside a handler: every signal blocked meanwhile, as inside one.
void restoreBlocked() {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  restoreIfRaw();
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void restoreAndTerminate() {
  restoreBlocked();
  if (g_oldTerminate) g_oldTerminate();
  std::abort();
}

// Raw mode back when the terminal is ours; whether it is.
bool rawIfForeground() {
  if (::tcgetpgrp(g_fd) != ::getpgrp() || ::tcsetattr(g_fd, TCSANOW, &g_raw) != 0) return false;
  g_isRaw = 1;
  return true;
}

// SIGTSTP: the saved mode back, then the stop of the default action; once continued, this
// handler again for the next stop.
void restoreAndStop(int) {
  const int savedErrno = errno;
  restoreIfRaw();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGTSTP, &dfl, nullptr);
  ::raise(SIGTSTP);  // pending while blocked in here
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  ::pthread_sigmask(SIG_UNBLOCK, &stop, &old);  // the process stops here until continued
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::sigaction(SIGTSTP, &g_stopAction, nullptr);
  // No continue waiting for its handler: the kernel dropped the stop (an orphaned group), so
  // nothing else would put raw mode back.
  sigset_t pending;
  if (::sigpending(&pending) == 0 && !sigismember(&pending, SIGCONT)) rawIfForeground();
  errno = savedErrno;
}

// SIGCONT: raw mode back and Wait woken, in the foreground only. A job continued in the
// background leaves the terminal to the one in front; the shell's fg continues it again.
void rawAgain(int) {
  const int savedErrno = errno;
  if (rawIfForeground()) {
    const char wake = 0;
    if (::write(g_wakeWrite, &wake, 1) < 0) {
      // full: a wake-up is waiting already
    }
  }
  errno = savedErrno;
}

struct sigaction actionFor(void (*handler)(int), int flags) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigfillset(&sa.sa_mask);  // one handler at a time, and no SIGTTOU stop inside one
  sa.sa_flags = flags;
  return sa;
}

// Installs sa for sig when sig has its default action; false when sig is left alone.
bool hookDefault(int sig, const struct sigaction& sa, struct sigaction& old) {
  struct sigaction cur {};
  if (::sigaction(sig, nullptr, &cur) != 0) return false;
  if (cur.sa_handler != SIG_DFL || (cur.sa_flags & SA_SIGINFO)) return false;
  return ::sigaction(sig, &sa, &old) == 0;
}

// Empties the wake-up pipe; whether it held anything.
bool drain(int fd) {
  bool any = false;
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) any = true;
  return any;
}

}  // namespace

RawMode::RawMode(int fd) : fd_(fd) {
  if (::tcgetattr(fd, &g_saved) != 0) {
    err_ = FromErrno(errno);
    return;
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    err_ = FromErrno(errno);
    return;
  }
  wakeRead_ = wake[0];
  g_wakeWrite = wake[1];
  g_fd = fd;
  // Hooks first, raw mode second, so no moment passes in raw mode without them.
  HookEndingSignals();
  SetTerminalRestore(restoreIfRaw);
  g_oldTerminate = std::set_terminate(restoreAndTerminate);
  terminateHooked_ = true;
  // A stop or continue meanwhile waits for raw mode and its own handlers. (From the background,
  // setting raw mode stops the process by SIGTTOU until it is in the foreground, as before.)
  sigset_t jobControl, old;
  sigemptyset(&jobControl);
  sigaddset(&jobControl, SIGTSTP);
  sigaddset(&jobControl, SIGCONT);
  ::pthread_sigmask(SIG_BLOCK, &jobControl, &old);
  RawResult r = MakeRaw(fd);
  if (!r.err) {
    ::tcgetattr(fd, &g_raw);
    g_isRaw = 1;
    g_stopAction = actionFor(restoreAndStop, SA_RESTART);
    hooked_[SIGTSTP] = hookDefault(SIGTSTP, g_stopAction, old_[SIGTSTP]);
    hooked_[SIGCONT] = hookDefault(SIGCONT, actionFor(rawAgain, SA_RESTART), old_[SIGCONT]);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // A continue that came while raw mode was being set is no reason to draw again.
  drain(wakeRead_);
  if (r.err) {
    err_ = r.err;
    unhook();
  }
}

RawMode::~RawMode() {
  if (err_) return;
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);  // none of our handlers runs from here on
  restoreIfRaw();                            // a failure leaves nothing better to do
  unhook();
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

RawMode::Wake RawMode::Wait(int timeoutMs) {
  // A descriptor not open for reading is never readable to poll: the read reports it.
  if ((::fcntl(fd_, F_GETFL) & O_ACCMODE) == O_WRONLY) return Wake::Input;
  int ready = WaitReadable({fd_, wakeRead_}, timeoutMs);
  if (ready < 0) return Wake::Timeout;
  if (ready == 0) return Wake::Input;
  drain(wakeRead_);
  return Wake::Resumed;
}

bool RawMode::TakeResumed() { return drain(wakeRead_); }

bool RawMode::Stop() {
  if (err_ || !hooked_[SIGTSTP]) return false;
  // The mode goes back first: the shell may report the job stopped, and read the terminal, as
  // soon as another process of the group has stopped.
  restoreBlocked();
  return ::kill(0, SIGTSTP) == 0;
}

void RawMode::unhook() {
  SetTerminalRestore(nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (hooked_[sig]) ::sigaction(sig, &old_[sig], nullptr);
    hooked_[sig] = false;
  }
  if (terminateHooked_) std::set_terminate(g_oldTerminate);
  terminateHooked_ = false;
  for (int* fd : {&wakeRead_, &g_wakeWrite}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

}  // namespace sys
