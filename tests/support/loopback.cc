// A loopback TCP listener for tests that connect to it and accept, IPv4 or IPv6.
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/sys/peer.h"

namespace testsupport {

Listener::Listener(int fam) : family(fam) {
  // The socket is bound to the loopback address on port 0 so the system picks the port. Any
  // failure sets skip from errno and leaves port at 0; the destructor closes an fd that was
  // opened.
  fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage sa = address(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
    skip = std::string("no loopback listener for this family: ") + std::strerror(errno);
    return;
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // getsockname reports the chosen port in network byte order.
  port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&sa)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
}

Listener::~Listener() {
  if (fd >= 0) ::close(fd);
}

sockaddr_storage Listener::address(int p) const {
  sockaddr_storage sa{};
  // Any family other than AF_INET gets the IPv6 loopback address.
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&sa);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(static_cast<uint16_t>(p));
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(static_cast<uint16_t>(p));
  }
  return sa;
}

int Listener::Connect(bool dualStack) const {
  sockaddr_storage sa = address(port);
  if (dualStack) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &in6.sin6_addr);
    std::memcpy(&sa, &in6, sizeof in6);
  }
  int c = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c < 0) return -1;
  if (::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(c);
    // errno is saved across close so the caller sees connect's error.
    errno = err;
    return -1;
  }
  return c;
}

int Listener::Accept() const {
  struct pollfd p = {fd, POLLIN, 0};
  // A timeout or a poll error both give -1.
  if (::poll(&p, 1, 60000) != 1) return -1;
  return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

std::string DiagCannotAnswer() {
  Listener l(AF_INET);
  if (!l.skip.empty()) return l.skip;
  // A listener as the kernel lists it: its own address and port, no other end.
  sys::TcpEnds ends;
  ends.family = AF_INET;
  sockaddr_storage sa = l.address(l.port);
  // The listener's own IPv4 address and port are the source; the peer fields are left empty.
  std::memcpy(ends.src, &reinterpret_cast<sockaddr_in*>(&sa)->sin_addr, 4);
  ends.srcPort = static_cast<uint16_t>(l.port);
  sys::DiagAnswer a = sys::OwnerByDiag(ends);
  // An empty string means the diagnostics answered with no error.
  if (a.answered && !a.owner.err) return "";
  return "the kernel's socket diagnostics cannot tell who owns a TCP socket here (" + sys::TextOf(a.owner.err) + ")";
}

}  // namespace testsupport
