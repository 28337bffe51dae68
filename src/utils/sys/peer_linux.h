// The two Linux sources of a TCP socket's owner, apart, so that each can be checked alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "utils/sys/peer.h"

namespace sys {

// A TCP connection as its other end sees it: src is that end's own address and port, dst ours.
struct TcpEnds {
  int family = 0;              // AF_INET or AF_INET6
  unsigned char src[16] = {};  // address bytes in network order; IPv4 uses the first 4
  unsigned char dst[16] = {};
  uint16_t srcPort = 0;  // host order
  uint16_t dstPort = 0;
};

// The ends of the connected socket fd, turned round.
std::optional<Error> PeerEnds(int fd, TcpEnds* out);

// Asks the kernel's socket diagnostics (netlink sock_diag) for the socket with exactly these ends.
PeerOwnerResult OwnerByDiag(const TcpEnds& ends);

// Lines longer than this are skipped in a socket table.
inline constexpr size_t kTableLineMax = 512;
// At most this many lines of a socket table are read.
inline constexpr size_t kTableLinesMax = 1 << 20;

// Looks for the socket in a table in the format of /proc/net/tcp or tcp6, read from fd.
PeerOwnerResult OwnerInTable(int fd, const TcpEnds& ends, size_t maxLines = kTableLinesMax);

// OwnerInTable over /proc/net/tcp6 for IPv6; for IPv4 over /proc/net/tcp, then over tcp6 with the
// IPv4-mapped ends (an IPv6 socket that reached an IPv4 address is listed there).
PeerOwnerResult OwnerByProc(const TcpEnds& ends);

}  // namespace sys
