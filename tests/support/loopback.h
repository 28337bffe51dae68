// A loopback TCP listener for tests that connect to it and accept, IPv4 or IPv6.
#pragma once

#include <sys/socket.h>

#include <string>

namespace testsupport {

// A loopback listener of one family on a port the system chooses.
struct Listener {
  int family;
  int fd = -1;
  int port = 0;
  std::string skip;  // set when the system has no loopback of this family

  explicit Listener(int fam);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  sockaddr_storage address(int p) const;
  // A client socket connected to the listener; -1 on failure. Safe after fork. For an IPv4
  // listener, dualStack makes it an IPv6 socket that reaches 127.0.0.1 as ::ffff:127.0.0.1.
  int Connect(bool dualStack = false) const;
  // The next connection, waited for up to a minute; -1 when none came.
  int Accept() const;
};

// Why the kernel's socket diagnostics cannot tell who owns a TCP socket here, found as the
// installer finds it at start (asking about a loopback listener of this process); empty when they
// can. A kernel built without them, or one that cannot load them, answers ENOENT.
std::string DiagCannotAnswer();

}  // namespace testsupport
