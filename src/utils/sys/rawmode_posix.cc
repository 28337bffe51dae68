// POSIX implementation of the scoped raw mode: signal-time restore, stop, and reads only in front.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>

#include "utils/sys/ending_signals.h"
#include "utils/sys/rawmode.h"

namespace sys {
namespace {

// How often a process that cannot stop itself in the background looks whether the terminal is
// back: a shell's fg of a job that runs sends no continue.
constexpr int kAwayLookMs = 200;

// Read by the signal handlers; written only while no handler of ours is installed, but for the
// two modes: those are written with SIGTSTP held while the terminal is not in our raw mode, when
// no other handler reads them.
int g_fd = -1;
struct termios g_saved;
struct termios g_raw;
int g_wakeWrite = -1;           // a byte here wakes Wait after a stop or a continue
struct sigaction g_stopAction;  // ours for SIGTSTP, put back after each stop

// Whether the terminal is in our raw mode now; the handlers change it.
volatile sig_atomic_t g_isRaw = 0;
// Counts stops and continues: a screen drawn before the count changed may be gone.
std::atomic<unsigned> g_moves{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "used in signal handlers");

std::terminate_handler g_oldTerminate = nullptr;

// Whether another group has the terminal. A terminal that is not our controlling one, or has no
// group in front, stops no one; a hung-up one leaves the failure to the read. Async-signal-safe.
bool away(int fd) {
  pid_t owner = ::tcgetpgrp(fd);
  return owner > 0 && owner != ::getpgrp();
}

// Gives the terminal its saved mode, unless a stop or a continue in the background left it so,
// and only while the process's group has the terminal: from the background its mode is the
// shell's (its line editor's) and stays so. Run with every signal blocked, as in a handler.
void restoreIfRaw() {
  if (!g_isRaw || away(g_fd)) return;
  ::tcsetattr(g_fd, TCSANOW, &g_saved);
  g_isRaw = 0;
}

void wake() {
  const char byte = 0;
  if (::write(g_wakeWrite, &byte, 1) < 0) {
    // full: a wake-up is waiting already
  }
}

void restoreAndTerminate() {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  restoreIfRaw();
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (g_oldTerminate) g_oldTerminate();
  std::abort();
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
  sigset_t pending;
  if (::sigpending(&pending) == 0 && sigismember(&pending, SIGCONT)) {
    g_moves.fetch_add(1);
    wake();
  } else if (!away(g_fd) && ::tcsetattr(g_fd, TCSANOW, &g_raw) == 0) {
    // No continue waiting: the kernel dropped the stop (an orphaned group), so the menu goes on
    // as it was.
    g_isRaw = 1;
  }
  errno = savedErrno;
}

// SIGCONT: whatever was drawn may be gone; Wait finds out where the terminal is.
void continued(int) {
  const int savedErrno = errno;
  g_moves.fetch_add(1);
  wake();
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

// Whether asking for the terminal from the background stops the process: SIGTTOU takes its
// default action and is not blocked (else the terminal takes the change from there).
bool canStopForTerminal(const sigset_t& mask) {
  struct sigaction cur {};
  if (::sigaction(SIGTTOU, nullptr, &cur) != 0) return false;
  return cur.sa_handler == SIG_DFL && !(cur.sa_flags & SA_SIGINFO) && !sigismember(&mask, SIGTTOU);
}

// Holds SIGTSTP and SIGCONT for a scope, so that no stop comes between a look at the terminal
// and what is done on it; held ones run at the end of the scope.
struct HoldJobSignals {
  sigset_t old;
  HoldJobSignals() {
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGTSTP);
    sigaddset(&held, SIGCONT);
    ::pthread_sigmask(SIG_BLOCK, &held, &old);
  }
  ~HoldJobSignals() { ::pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  HoldJobSignals(const HoldJobSignals&) = delete;
  HoldJobSignals& operator=(const HoldJobSignals&) = delete;
};

// Empties the wake-up pipe.
void drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

RawMode::RawMode(int fd) : fd_(fd) {
  int wakePipe[2];
  if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    err_ = FromErrno(errno);
    return;
  }
  wakeRead_ = wakePipe[0];
  g_wakeWrite = wakePipe[1];
  g_fd = fd;
  g_isRaw = 0;
  // Hooks first, raw mode second, so no moment passes in raw mode without them.
  HookEndingSignals();
  SetTerminalRestore(restoreIfRaw);
  g_oldTerminate = std::set_terminate(restoreAndTerminate);
  terminateHooked_ = true;
  {
    HoldJobSignals hold;
    g_stopAction = actionFor(restoreAndStop, SA_RESTART);
    hooked_[SIGTSTP] = hookDefault(SIGTSTP, g_stopAction, old_[SIGTSTP]);
    hooked_[SIGCONT] = hookDefault(SIGCONT, actionFor(continued, SA_RESTART), old_[SIGCONT]);
  }
  // In front, the mode to give back is read and raw mode set, now or never. From the background
  // this waits for the terminal as Wait does, or leaves both to the first Wait when the process
  // cannot stop.
  if (own(true, err_) == Own::Failed) {
    unhook();
    return;
  }
  seen_ = g_moves.load();
  drain(wakeRead_);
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

RawMode::Own RawMode::own(bool force, std::optional<Error>& err) {
  HoldJobSignals hold;
  const bool inBack = away(fd_);
  if (!inBack && g_isRaw && !force) return Own::Ready;
  if (inBack && !canStopForTerminal(hold.old)) return Own::Away;
  // EIO from the background: a group no shell waits on may not stop. In front, the terminal
  // itself failed.
  auto failed = [&](int e) {
    if (e == EINTR || (e == EIO && away(fd_))) return Own::Away;
    err = FromErrno(e);
    return Own::Failed;
  };
  if (inBack) {
    // The terminal stops the whole group here (SIGTTOU) until a shell's fg, as it stops other
    // programs that ask it for a change from the background, and the call goes on once continued
    // in front. Waiting for output to drain changes nothing in the terminal's mode.
    if (::tcdrain(fd_) != 0) return failed(errno);
    drawDue_ = true;
  }
  if (!g_isRaw) {
    // What the shell gave the process: read in front only, where it is ours to give back.
    struct termios given;
    if (::tcgetattr(fd_, &given) != 0) return failed(errno);
    g_saved = given;
    g_raw = RawFrom(given);
  }
  if (::tcsetattr(fd_, TCSANOW, &g_raw) != 0) return failed(errno);
  g_isRaw = 1;
  return Own::Ready;
}

RawMode::Waited RawMode::Wait(int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    Waited w;
    switch (own(drawDue_, w.err)) {
      case Own::Failed:
        w.wake = Wake::Failed;
        return w;
      case Own::Away: {
        // Waits for a continue, or a while, but not for the terminal's input: that is the
        // shell's now.
        drawDue_ = true;
        struct pollfd p {wakeRead_, POLLIN, 0};
        if (::poll(&p, 1, kAwayLookMs) > 0) drain(wakeRead_);
        deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        continue;
      }
      case Own::Ready:
        break;
    }
    const unsigned moves = g_moves.load();
    if (moves != seen_) {
      // Stopped or continued meanwhile: raw mode is set again before the screen is drawn.
      seen_ = moves;
      drawDue_ = true;
      continue;
    }
    if (drawDue_) {
      drawDue_ = false;
      drain(wakeRead_);
      w.wake = Wake::Draw;
      return w;
    }
    // A descriptor not open for reading is never readable to poll: the read reports it.
    if ((::fcntl(fd_, F_GETFL) & O_ACCMODE) == O_WRONLY) return w;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int waitMs = timeoutMs < 0 ? -1 : left > 0 ? static_cast<int>(left) : 0;
    struct pollfd p[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    int n = ::poll(p, 2, waitMs);
    if (n == 0) {
      w.wake = Wake::Timeout;
      return w;
    }
    if (n < 0 && errno == EINTR) continue;  // a stop or a continue: look again
    if (n < 0 || p[0].revents != 0) return w;  // a failed wait: the read reports what is wrong
    drain(wakeRead_);
  }
}

ReadBytes RawMode::Read(char* buf, size_t size) {
  ReadBytes r;
  unsigned moves;
  {
    HoldJobSignals hold;
    moves = g_moves.load();
    if (moves != seen_ || away(fd_)) return r;
    // In front with input waiting, and no stop can come in between: this read does not block.
    ssize_t n = ::read(fd_, buf, size);
    if (n > 0) {
      r.n = static_cast<size_t>(n);
    } else if (n == 0) {
      r.err = Error{"EOF", nullptr};
    } else if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || (errno == EIO && away(fd_))) {
      // Interrupted, taken by another reader, or the terminal is another group's: nothing read.
    } else {
      r.err = FromErrno(errno);
    }
  }
  // A stop or continue held above has run now: keys read before it were meant for a screen
  // that may be gone.
  if (r.n > 0 && g_moves.load() != moves) r.n = 0;
  return r;
}

bool RawMode::Stale() const { return g_moves.load() != seen_; }

bool RawMode::Stop() {
  // A session leader's group has no shell to stop for: the kernel would drop the stop.
  if (err_ || !hooked_[SIGTSTP] || ::getsid(0) == ::getpgrp()) return false;
  {
    // With every signal blocked, as in a handler.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    // Whatever came after the suspend key, the rest of a paste included, is dropped. Then the
    // mode goes back, before the stop: the shell may report the job stopped, and read the
    // terminal, as soon as another process of the group has stopped.
    if (!away(fd_)) ::tcflush(fd_, TCIFLUSH);
    restoreIfRaw();
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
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
