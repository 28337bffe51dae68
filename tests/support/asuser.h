// A child process that has become another user, for tests of what that user can reach.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace testsupport {

// Forks a child that changes to uid (gid the same number, no extra groups) and then runs body with
// its end of a socket pair to the test; body's value is the child's exit status. body runs after
// fork: no gtest assertions there.
class AsUser {
 public:
  AsUser(uid_t uid, const std::function<int(int ctl)>& body);
  ~AsUser();  // kills and reaps a child still running
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;

  // Why the child could not become the user (the test cannot change uid); empty once it did.
  const std::string& cannot() const { return cannot_; }
  // The test's end of the socket pair.
  int ctl() const { return ctl_; }
  // The child's exit status; -1 when it did not end within the time (it is killed then).
  int Wait(int timeoutMs = 60000);

 private:
  pid_t pid_ = -1;
  int ctl_ = -1;
  std::string cannot_;
};

// One line over a control socket, without its line end.
bool WriteLine(int fd, const std::string& line);
// Reads one line (without its line end); nothing when the time runs out or the other end closes first.
std::optional<std::string> ReadLine(int fd, int timeoutMs = 60000);

}  // namespace testsupport
