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
// assertion, SIGALRM, SIGUSR1, real-time signals...): the handler restores the mode, then the
// signal takes its default action. Signals that are ignored or have a handler of their own are
// left alone. std::terminate restores the mode too. One object at a time per process.
class RawMode {
 public:
  explicit RawMode(int fd);
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  // Set when raw mode could not be set; the terminal is then untouched.
  const std::optional<Error>& err() const { return err_; }

 private:
  void unhook();

  int fd_;
  TermState saved_{};
  std::optional<Error> err_;
  struct sigaction old_[NSIG]{};
  bool hooked_[NSIG]{};
  bool terminateHooked_ = false;
};

}  // namespace sys
