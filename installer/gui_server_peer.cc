// Who may connect to the web installer (placeholder until the owner lookup lands).
#include "installer/gui_server_peer.h"

namespace installer {

bool webPeerAllowed(int) { return true; }

}  // namespace installer
