// Socket options of the platform, for listeners made by a library, and the closing of sockets
// taken from one.
#pragma once

#include <vector>

namespace sys {

// Lets the address be bound again while old connections linger, and nothing more: no other
// socket may share the port, as a shared port (SO_REUSEPORT) would let it take connections.
void ListenerOptions(int fd);

// Closes each socket with a reset (no linger): sockets a library gave up (its release), closed on
// another thread. The other end goes at once and leaves no TIME_WAIT row in the socket tables.
void ResetSockets(const std::vector<int>& fds);

}  // namespace sys
