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

// A child process whose standard input, output and error are the slave side of a new
// pseudo-terminal (its controlling terminal). The parent keeps the master side and its own
// descriptor of the slave, so it can read the screen bytes and inspect the terminal mode.
class Pty {
 public:
  Pty(ChildFn fn, int cols = 80, int rows = 24);
  ~Pty();  // kills the child if it is still running
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // Writes keys in one write, then waits until the child has read them all.
  void Send(std::string_view keys);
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
  pid_t pid() const { return pid_; }

  // The terminal's mode before the child ran, and now.
  const struct termios& InitialMode() const { return initial_; }
  struct termios Mode() const;

 private:
  bool readSome(Millis wait);

  pid_t pid_ = -1;
  int master_ = -1;
  int slave_ = -1;
  int pokeWrite_ = -1;
  int reportRead_ = -1;
  int status_ = -1;
  struct termios initial_ {};
  std::string out_;
  std::string report_;
};

// In the child: blocks until the parent calls Poke.
void WaitPoke();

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
