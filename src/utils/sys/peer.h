// Who owns the other end of a loopback TCP connection, as the kernel's socket table says.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "utils/sys/error.h"

namespace sys {

struct PeerOwnerResult {
  uid_t uid = 0;             // the owner, when err is unset
  std::optional<Error> err;  // the owner was not found (also: the socket was closed by its process)
};

// A TCP socket named by its two ends as it sees them: src is its own address and port.
struct TcpEnds {
  int family = 0;              // AF_INET or AF_INET6
  unsigned char src[16] = {};  // address bytes in network order; IPv4 uses the first 4
  unsigned char dst[16] = {};
  uint16_t srcPort = 0;  // host order
  uint16_t dstPort = 0;
};

// The socket at the other end of the connected socket fd: fd's own ends, turned round.
std::optional<Error> PeerEnds(int fd, TcpEnds* out);

// How the owners of connections are found, for a whole run.
enum class PeerSource {
  None,    // the system cannot tell: nothing is looked up
  Diag,    // the kernel's socket diagnostics (netlink sock_diag): one exact question a socket
  Tables,  // /proc/net/tcp and tcp6, read whole: one read answers every socket asked about
};

struct PeerProbe {
  PeerSource source = PeerSource::None;
  std::optional<Error> diagErr;    // why the diagnostics could not answer: the source is Tables
  std::optional<Error> tablesErr;  // why the tables could not either: no owner will be found
};

// The kernel answers ENOENT both for "no such socket" and for "no diagnostics for TCP" (built
// without them, or module loading off before they were loaded): only a socket known to exist tells
// the two apart. So this asks about listener, a listening TCP socket of this process, and gives
// Diag when the diagnostics found it; Tables otherwise.
PeerProbe ProbePeerSource(int listener);

// With Diag: one question about the socket with these ends. answered is false when the kernel
// could not look (the tables may know); ENOENT is an answer, "no such socket", once the probe has
// found the diagnostics there.
struct DiagAnswer {
  bool answered = false;
  PeerOwnerResult owner;
};
DiagAnswer OwnerByDiag(const TcpEnds& ends);

// A socket whose owner is wanted, and the answer.
struct PeerQuery {
  TcpEnds ends;
  PeerOwnerResult owner;
  bool pastBound = false;  // not found, and a table it was looked for in had more lines than were read
};

// At most this many lines of a socket table are read.
inline constexpr size_t kTableLinesMax = 1 << 20;

// Answers every query from one read of /proc/net/tcp and, for what that did not find, one of tcp6
// (an IPv6 socket that reached an IPv4 address is listed there, with IPv4-mapped ends), reading at
// most maxLines lines of each.
void OwnersByTables(std::vector<PeerQuery>& queries, size_t maxLines = kTableLinesMax);

}  // namespace sys
