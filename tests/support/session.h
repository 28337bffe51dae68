// A program run as a conversation over pipes: wait for its output, then answer.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace testsupport {

class Session {
 public:
  // Starts argv (argv[0] a path) with extraEnv over the current environment.
  Session(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extraEnv);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Reads standard output until it holds text after the last match (or the timeout passes).
  bool WaitFor(const std::string& text, int timeoutMs = 60000);
  void Send(const std::string& text);
  void CloseInput();
  // Sends the signal to the program, as a terminal's Ctrl+C would (SIGINT).
  void Signal(int sig);
  // Reads to the end and waits for the exit; gives the status (128+signal when killed).
  int Wait();
  // The same within timeoutMs; -1 when the program has not ended by then.
  int Wait(int timeoutMs);

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  bool pump(int timeoutMs);
  pid_t pid_ = -1;
  int in_ = -1, outFd_ = -1, errFd_ = -1;
  size_t matched_ = 0;
  std::string out_, err_;
};

}  // namespace testsupport
