// Who owns the other end of a loopback TCP connection, as the kernel's socket table says.
#pragma once

#include <sys/types.h>

#include <optional>

#include "utils/sys/error.h"

namespace sys {

struct PeerOwnerResult {
  bool supported = true;     // false on systems that cannot tell: nothing was looked up
  uid_t uid = 0;             // the owner, when supported and err is unset
  std::optional<Error> err;  // the owner was not found (also: the other end's socket was closed)
};

// fd: a connected TCP socket over loopback, IPv4 or IPv6. On Linux the kernel's socket diagnostics
// (netlink sock_diag) are asked, and /proc/net/tcp or tcp6 when they cannot answer. A socket that
// its process has closed has no owner. Elsewhere the result is not supported.
PeerOwnerResult PeerOwner(int fd);

}  // namespace sys
