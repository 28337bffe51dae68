// Who owns the other end of a loopback TCP connection: systems other than Linux cannot tell.
#include "utils/sys/peer.h"

namespace sys {

namespace {

const Error unsupported{"the owner of a connection cannot be told on this system", nullptr};

}  // namespace

std::optional<Error> PeerEnds(int, TcpEnds*) { return unsupported; }

PeerProbe ProbePeerSource(int) { return PeerProbe{}; }

DiagAnswer OwnerByDiag(const TcpEnds&) { return {false, {0, unsupported}}; }

void OwnersByTables(std::vector<PeerQuery>& queries, size_t) {
  for (PeerQuery& q : queries) q.owner = {0, unsupported};
}

}  // namespace sys
