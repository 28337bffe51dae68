// Who may connect to the web installer: the user who runs it, nobody else on the machine.
#include "installer/gui_server_peer.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "utils/sys/peer.h"
#include "utils/sys/process.h"

namespace installer {

namespace {

// The user sudo ran the installer for: SUDO_UID as decimal digits, nothing else.
std::optional<uid_t> sudoUser() {
  const char* v = std::getenv("SUDO_UID");
  if (!v) return std::nullopt;
  uint32_t uid = 0;
  const char* end = v + std::strlen(v);
  auto [stop, ec] = std::from_chars(v, end, uid);
  if (ec != std::errc() || stop != end || uid == static_cast<uint32_t>(-1)) return std::nullopt;
  return static_cast<uid_t>(uid);
}

}  // namespace

bool webPeerAllowed(int fd) {
  sys::PeerOwnerResult owner = sys::PeerOwner(fd);
  if (!owner.supported) return true;  // the token alone guards there
  if (owner.err) return false;
  uid_t self = sys::EffectiveUid();
  if (owner.uid == self) return true;
  // Root through sudo: the page opens in the browser of the user who ran sudo.
  static const std::optional<uid_t> sudo = sudoUser();
  return self == 0 && sudo && owner.uid == *sudo;
}

}  // namespace installer
