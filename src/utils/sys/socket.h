// Socket options of the platform, for listeners made by a library.
#pragma once

namespace sys {

// Lets the address be bound again while old connections linger, and nothing more: no other
// socket may share the port, as a shared port (SO_REUSEPORT) would let it take connections.
void ListenerOptions(int fd);

}  // namespace sys
