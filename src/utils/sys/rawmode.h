// Raw input mode held for a scope, undone on every way out.
#pragma once

#include <signal.h>

#include <optional>

#include "utils/sys/error.h"
#include "utils/sys/term.h"

namespace sys {

// Puts a terminal into raw mode for the object's lifetime. The saved mode comes back when the
// object goes away, and also when any signal whose default action ends the process arrives
// meanwhile (SIGINT, SIGTERM, SIGPIPE from a reader that went away, SIGABRT from a failed
// assertion, SIGALRM, SIGUSR1, real-time signals...): the handler of HookEndingSignals restores
// the mode, then the signal takes its default action. std::terminate restores the mode too.
//
// A stop from outside (SIGTSTP) gives the terminal its saved mode, then stops the process; being
// continued (SIGCONT) in the foreground puts raw mode back and wakes Wait, so the owner can draw
// its screen again. Continued in the background, the process leaves the terminal alone until it
// is continued in the foreground. Giving the saved mode back works from the background too,
// without the terminal stopping the process (SIGTTOU). A stop the kernel drops, as it drops every
// SIGTSTP to a group no shell waits on (an orphaned one), leaves raw mode as it was.
//
// Signals that are ignored (a SIGTSTP ignored by the parent included) or have a handler of
// their own are left alone. One object at a time per process.
class RawMode {
 public:
  explicit RawMode(int fd);
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  // Set when raw mode could not be set; the terminal is then untouched.
  const std::optional<Error>& err() const { return err_; }

  enum class Wake { Input, Resumed, Timeout };
  // Waits up to timeoutMs (-1: without end) for input on the terminal (or its end or failure, so
  // the read that follows reports it), or for the process to have been continued in the
  // foreground with raw mode put back.
  Wake Wait(int timeoutMs);
  // Whether the process was continued in the foreground since Wait last said so: a read that
  // was blocked when the process stopped (one from the background, stopped by SIGTTIN) returns
  // after the continue without Wait seeing it.
  bool TakeResumed();
  // Stops as the terminal's suspend key would, had raw mode not turned it off: the process's
  // whole group is sent SIGTSTP, so a wrapper waiting on this process stops too and its shell
  // sees the job stopped. Nothing is sent, and false given, when SIGTSTP was left alone above.
  bool Stop();

 private:
  void unhook();

  int fd_;
  int wakeRead_ = -1;
  std::optional<Error> err_;
  struct sigaction old_[NSIG]{};
  bool hooked_[NSIG]{};
  bool terminateHooked_ = false;
};

}  // namespace sys
