// Who may connect to the web installer: the user who runs it, nobody else on the machine.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "utils/sys/peer.h"

namespace installer {

// The verdict on a connection whose owner was looked up off the I/O thread.
struct peerVerdict {
  uint64_t id = 0;
  bool allowed = false;
};

// How this run tells who connects, decided once at start on its listening socket. With the /proc
// tables, connections wait for a worker thread that reads the tables once for all of those waiting.
struct peerCheck {
  sys::PeerProbe probe;
  uid_t self = 0;
  std::optional<uid_t> sudo;  // SUDO_UID when the installer runs as root
  // Called on the worker with the verdicts of each read of the tables.
  std::function<void(std::vector<peerVerdict>)> deliver;
  size_t tableLines = sys::kTableLinesMax;  // the bound of each read of a table
  bool toldPastBound = false;               // worker only: standard error has said the bound was reached

  std::mutex mu;
  std::condition_variable wake;
  std::vector<std::pair<uint64_t, sys::TcpEnds>> queued;  // guarded by mu
  bool workerStarted = false;                             // I/O thread only

  // Refused connections, reset on a thread of their own: a close does the kernel's work for both
  // ends, and a flood of another user's would hold up accepting. A reset leaves no TIME_WAIT rows
  // behind, which would grow the tables every lookup reads.
  std::condition_variable closeWake;
  std::vector<int> closing;  // guarded by mu
  bool closerStarted = false;  // I/O thread only
};

// Probes the source of owners for the run on listener. Never freed: the worker may outlive the run.
peerCheck* newPeerCheck(int listener, std::function<void(std::vector<peerVerdict>)> deliver);

enum class peerAnswer { allowed, refused, later };

// On the I/O thread, for a connection just accepted: allowed or refused at once (the kernel's
// diagnostics, or no way to tell on this system), or later, when its owner is looked up in the
// tables; the verdict then comes to deliver with this id.
peerAnswer checkPeer(peerCheck& pc, int fd, uint64_t id);

// On the I/O thread: resets the sockets of refused connections (descriptors their owner gave up)
// off that thread, or at once when no thread can be started.
void closeRefused(peerCheck& pc, std::vector<int> fds);

// Whether an owner found for a connection may use the run: this process's user, or, when the
// installer runs as root through sudo, the user named in SUDO_UID.
bool ownerAllowed(const peerCheck& pc, const sys::PeerOwnerResult& owner);

}  // namespace installer
