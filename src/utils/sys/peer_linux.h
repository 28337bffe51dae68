// The parts of the Linux owner lookup that tests check alone: the reading of a socket table.
#pragma once

#include <cstddef>
#include <vector>

#include "utils/sys/peer.h"

namespace sys {

// Lines longer than this are skipped in a socket table.
inline constexpr size_t kTableLineMax = 512;

// Answers the queries from a table in the format of /proc/net/tcp or tcp6, read once from fd; a
// query of another family than the table's rows is not found.
void OwnersInTable(int fd, std::vector<PeerQuery>& queries, size_t maxLines = kTableLinesMax);

}  // namespace sys
