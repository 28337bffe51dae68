// Who owns the other end of a loopback TCP connection: systems other than Linux cannot tell.
#include "utils/sys/peer.h"

namespace sys {

PeerOwnerResult PeerOwner(int) {
  PeerOwnerResult r;
  r.supported = false;
  return r;
}

}  // namespace sys
