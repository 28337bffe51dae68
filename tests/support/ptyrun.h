// Running test code in a child process: on a pseudo-terminal of a chosen width, or on pipes.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Code run in the child; what it returns is handed to the parent as the child's report.
using ChildFn = std::function<std::string()>;

using Millis = std::chrono::milliseconds;
constexpr Millis kPtyTimeout{15000};

// How the child runs fn: as the session leader itself, or as a job of a small shell.
enum class PtyRun {
  Leader,
  // The child acts as a job-control shell: fn runs in a process of its own, in its own process
  // group, given the terminal. Unlike a session leader's group, that group is not orphaned, so
  // stop signals stop it as they stop a job under a shell. pid() and Signal() address the job.
  Job,
};

// A child process whose standard input, output and error are the slave side of a new
// pseudo-terminal (its controlling terminal). The parent keeps the master side and its own
// descriptor of the slave, so it can read the screen bytes and inspect the terminal mode.
class Pty {
 public:
  Pty(ChildFn fn, int cols = 80, int rows = 24, PtyRun run = PtyRun::Leader);
  ~Pty();  // kills the child if it is still running
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // Writes keys in one write, then waits until the child has read them all.
  void Send(std::string_view keys);
  // Writes keys in one write without waiting for them to be read (a job in the background
  // does not read them).
  void Type(std::string_view keys);
  // Reads until the output from position `from` on contains needle; false on timeout.
  bool WaitFor(std::string_view needle, size_t from = 0, Millis timeout = kPtyTimeout);
  // Reads whatever arrives within the wait (or until the child ends).
  void Drain(Millis wait);
  const std::string& Output() const { return out_; }

  // Waits for the child to end, reading its output meanwhile. Exit code, 128 + signal number,
  // or -1 on timeout.
  int Wait(Millis timeout = kPtyTimeout);
  // What the child function returned (empty when it did not return).
  const std::string& Report() const { return report_; }

  void Signal(int sig);
  // Wakes a child blocked in WaitPoke.
  void Poke();
  pid_t pid() const { return job_ > 0 ? job_ : pid_; }

  // PtyRun::Job only, as a shell's fg and bg: give the terminal to the job, or take it back for
  // the shell, then continue the job. They return once the job was sent SIGCONT.
  void Foreground();
  void Background();
  // PtyRun::Job only: gives the terminal to the job without a continue, as a shell's fg of a job
  // that runs in the background.
  void GiveTerminal();
  // Waits until the state letter of pid() in /proc/<pid>/stat is one of states ("T" stopped,
  // "S" asleep...). Gives the letter seen last, which is not one of them on timeout.
  char WaitState(std::string_view states, Millis timeout = kPtyTimeout);
  // The same for another process, reading the child's output meanwhile.
  char WaitStateOf(pid_t pid, std::string_view states, Millis timeout = kPtyTimeout);

  // The terminal's mode before the child ran, and now.
  const struct termios& InitialMode() const { return initial_; }
  struct termios Mode() const;
  // Sets the terminal's mode, as a shell does for its line editor and before its fg.
  void SetMode(const struct termios& mode);

 private:
  bool readSome(Millis wait);
  bool readReply(void* buf, size_t size);
  void shellCommand(char command);

  pid_t pid_ = -1;
  pid_t job_ = -1;
  int master_ = -1;
  int slave_ = -1;
  int pokeWrite_ = -1;
  int shellWrite_ = -1;
  int shellRead_ = -1;
  int reportRead_ = -1;
  int status_ = -1;
  struct termios initial_ {};
  std::string out_;
  std::string report_;
};

// In the child: blocks until the parent calls Poke.
void WaitPoke();

// The state letter of a process in /proc/<pid>/stat ("T" stopped, "S" asleep...); '?' when gone.
char ProcessState(pid_t pid);
// The children of a process, as /proc shows them now.
std::vector<pid_t> ChildrenOf(pid_t parent);

// The same input, output and local flags and control characters.
bool SameMode(const struct termios& a, const struct termios& b);

struct ChildResult {
  int status = -1;     // exit code, or 128 + signal number
  std::string out;     // standard output
  std::string report;  // what fn returned
};

// Runs fn in a child whose standard input reads `input` from a pipe (then its end) and whose
// standard output is a pipe.
ChildResult RunPiped(const ChildFn& fn, const std::string& input = "");

// Runs fn in a child whose standard output is a packet socket, and gives each write(2) it made
// there as one element, so tests can see how output was split into writes.
std::vector<std::string> RunCapturingWrites(const ChildFn& fn);

}  // namespace testsupport
