// Who may connect to the web installer: the user who runs it, nobody else on the machine.
#pragma once

namespace installer {

// True when the other end of the accepted loopback connection fd is owned by this process's user
// (or, when the installer runs as root through sudo, by the user named in SUDO_UID). False when
// it is owned by anyone else or its owner cannot be found.
bool webPeerAllowed(int fd);

}  // namespace installer
