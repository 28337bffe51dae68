// Raw input mode held for a scope, undone on every way out, and keys read only while the terminal is ours.
#pragma once

#include <signal.h>

#include <cstddef>
#include <optional>

#include "utils/sys/error.h"
#include "utils/sys/io.h"
#include "utils/sys/term.h"

namespace sys {

// Puts a terminal into raw mode for the object's lifetime. The terminal's mode belongs to
// whichever process group is in front, so the mode to give back is read there, just before raw
// mode is set: from the background it would be the shell's (its line editor's). It comes back
// when the object goes away, and also when any signal whose default action ends the process
// arrives meanwhile (SIGINT, SIGTERM, SIGPIPE from a reader that went away, SIGABRT from a failed
// assertion, SIGALRM, SIGUSR1, real-time signals...): the handler of HookEndingSignals restores
// the mode, then the signal takes its default action. std::terminate restores the mode too. Each
// of them gives the mode back only while the process's group has the terminal; from the
// background (stopped by SIGSTOP, which nothing sees, then ended by the shell's kill) they leave
// the terminal as the shell has it.
//
// Keys are read only while the process's group has the terminal. A stop from outside (SIGTSTP)
// gives the terminal its saved mode, then stops the process. Whenever the process wants the
// terminal while in the background (started with &, continued by a shell's bg or a kill -CONT),
// it stops itself as other programs do: waiting for the terminal's output to drain from there
// makes the terminal stop the whole group (SIGTTOU) and changes nothing, so the shell sees the
// job stopped and its fg continues it with the terminal. Where it cannot stop (SIGTTOU ignored or
// blocked, a group no shell waits on), it waits, looking again on every continue and every so
// often. Once the terminal is back, the mode to give back is read afresh if it was given back
// meanwhile, raw mode is set again, and Wait asks for the screen to be drawn afresh before any
// key is read. A stop the kernel drops, as it drops every SIGTSTP to an orphaned group, leaves
// raw mode as it was.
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

  // Draw: the screen is to be drawn afresh, where the cursor is, before a key is read: the first
  // time, and each time the terminal is the process's again after a stop, a continue or time in
  // the background. Input: there is a key (or the input's end or failure) to Read. Timeout: the
  // wait ran out. Failed: raw mode could not be set again; err says why.
  enum class Wake { Draw, Input, Timeout, Failed };
  struct Waited {
    Wake wake = Wake::Input;
    std::optional<Error> err;
  };
  // Waits up to timeoutMs (-1: without end) for input, once the terminal is the process's and
  // raw. The time does not run while the process waits for the terminal.
  Waited Wait(int timeoutMs);
  // One read of what Wait found. Nothing is read (n 0, no error) when the terminal is not the
  // process's or the process was stopped or continued since Wait, and what a read took across
  // such a moment is dropped: the next Wait says Draw. The end of input is the error "EOF".
  ReadBytes Read(char* buf, size_t size);
  // Whether the process was stopped or continued since Wait last returned: keys read before
  // were meant for a screen that may be gone.
  bool Stale() const;
  // Stops as the terminal's suspend key would, had raw mode not turned it off: what is still
  // waiting to be read on the terminal is dropped, so none of it reaches the shell, and the
  // process's whole group is sent SIGTSTP, so a wrapper waiting on this process stops too and
  // its shell sees the job stopped. Nothing is done, and false given, when SIGTSTP was left
  // alone above or the process leads its session (no shell to stop for).
  bool Stop();

 private:
  enum class Own { Ready, Away, Failed };
  Own own(bool force, std::optional<Error>& err);
  void unhook();

  int fd_;
  int wakeRead_ = -1;
  unsigned seen_ = 0;      // the stop-and-continue count when the screen was last asked for
  bool drawDue_ = true;    // the screen is to be drawn before a key is read
  std::optional<Error> err_;
  struct sigaction old_[NSIG]{};
  bool hooked_[NSIG]{};
  bool terminateHooked_ = false;
};

}  // namespace sys
