// POSIX hook of the signals that end the process: restore, remove, then the default action.
#include <signal.h>

#include <atomic>

#include "utils/sys/ending_signals.h"
#include "utils/sys/held_folders.h"

namespace sys {
namespace {

std::atomic<void (*)()> g_restore{nullptr};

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

void onEndingSignal(int sig) {
  // SA_RESETHAND has put back the default action; the raised signal is delivered on return.
  if (void (*restore)() = g_restore.load()) restore();
  RemoveHeldFolders();
  ::raise(sig);
}

}  // namespace

void HookEndingSignals() {
  struct sigaction sa {};
  sa.sa_handler = onEndingSignal;
  sigfillset(&sa.sa_mask);  // one handler at a time, and no SIGTTOU stop inside one
  sa.sa_flags = SA_RESETHAND;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (!endsTheProcess(sig)) continue;
    struct sigaction cur {};
    if (::sigaction(sig, nullptr, &cur) != 0) continue;
    if (cur.sa_handler != SIG_DFL || (cur.sa_flags & SA_SIGINFO)) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

void SetTerminalRestore(void (*restore)()) { g_restore.store(restore); }

}  // namespace sys
