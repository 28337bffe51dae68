// Child processes: search-path lookup, run and wait, start without waiting, replace the process.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "utils/sys/error.h"

namespace sys {

// Walks PATH in order and gives the first regular, executable file of that name. A match under a
// relative PATH entry fails. A name holding a '/' is checked as it is. On failure the error reads
// exec: "name": executable file not found in $PATH.
struct LookResult {
  std::string path;
  std::optional<Error> err;
  bool ok() const { return !err; }
};
LookResult LookPath(const std::string& name);

enum class Input { Null, Inherit, Fd };  // Fd: the descriptor Command::inFd
enum class Output { Inherit, Capture, Null };  // Capture: stdout and stderr into one buffer

struct Command {
  std::string program;             // a name to look up on PATH, or a path (holds a '/')
  std::vector<std::string> args;   // arguments after the program name
  Input in = Input::Null;
  Output out = Output::Inherit;
  int inFd = -1;  // standard input with Input::Fd; the child shares its offset
};

struct RunResult {
  std::string output;        // captured stdout+stderr (Output::Capture only)
  std::optional<Error> err;  // lookup, start, "exit status N" or "signal: NAME"
  bool ok() const { return !err; }
};

// Records the signal dispositions and mask the process was started with, then puts SIGCHLD back
// to its default so that every child can be waited for. Call it first thing in main, before a
// thread or a library changes them. Without it, children get default dispositions and no mask.
void InitProcess();

// Starts the command and waits for it. The child gets the signal dispositions and mask the
// process was started with (see InitProcess), descriptors 0, 1 and 2 only, and the whole
// environment. A wait that fails is an error, never a success.
RunResult Run(const Command& cmd);

// Starts the command and does not wait for it (it is reaped in the background).
std::optional<Error> Start(const Command& cmd);

// Replaces the process image: argv[0] is given by the caller, the environment is the current
// one. The new program gets the signal dispositions and mask the process was started with and
// descriptors 0, 1 and 2 only. Returns only on failure, with the signal setup as it was.
Error Exec(const std::string& path, const std::vector<std::string>& argv);

uid_t EffectiveUid();

// Closes every descriptor from `from` on, in a forked child; async-signal-safe.
void CloseFrom(int from);

// The text of a wait status: empty for exit 0, else "exit status N" or "signal: NAME".
std::string WaitStatusText(int status);

}  // namespace sys
