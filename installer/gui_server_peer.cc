// Who may connect to the web installer: the user who runs it, nobody else on the machine.
#include "installer/gui_server_peer.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "utils/sys/process.h"
#include "utils/sys/socket.h"
#include "utils/sys/term.h"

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

// Waits until something is queued on list, takes all of it at once, and hands it to handle; for ever.
// What is queued meanwhile waits for the next turn, with everything else queued by then.
template <typename T, typename Handle>
[[noreturn]] void drain(std::mutex& mu, std::condition_variable& wake, std::vector<T>& list, Handle handle) {
  while (true) {
    std::vector<T> batch;
    {
      std::unique_lock<std::mutex> lk(mu);
      wake.wait(lk, [&] { return !list.empty(); });
      batch.swap(list);
    }
    handle(batch);
  }
}

// Reads the tables once for every connection in batch, and hands the verdicts back.
void lookUp(peerCheck& pc, const std::vector<std::pair<uint64_t, sys::TcpEnds>>& batch) {
  std::vector<sys::PeerQuery> queries;
  queries.reserve(batch.size());
  for (const auto& [id, ends] : batch) queries.push_back({ends, {}});
  sys::OwnersByTables(queries, pc.tableLines);
  // Said once a run: whoever fills the tables would fill standard error as well.
  bool pastBound = false;
  for (const sys::PeerQuery& q : queries) pastBound = pastBound || q.pastBound;
  if (pastBound && !pc.toldPastBound) {
    pc.toldPastBound = true;
    sys::WriteAll(STDERR_FILENO, "server: a socket table in /proc/net has more than " + std::to_string(pc.tableLines) +
                                     " lines: connections whose owner is not in the lines read are closed\n");
  }
  std::vector<peerVerdict> verdicts;
  verdicts.reserve(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) verdicts.push_back({batch[i].first, ownerAllowed(pc, queries[i].owner)});
  pc.deliver(std::move(verdicts));
}

}  // namespace

peerCheck* newPeerCheck(int listener, std::function<void(std::vector<peerVerdict>)> deliver) {
  auto* pc = new peerCheck();
  pc->probe = sys::ProbePeerSource(listener);
  pc->self = sys::EffectiveUid();
  if (pc->self == 0) pc->sudo = sudoUser();
  pc->deliver = std::move(deliver);
  return pc;
}

bool ownerAllowed(const peerCheck& pc, const sys::PeerOwnerResult& owner) {
  if (owner.err) return false;
  if (owner.uid == pc.self) return true;
  // Root through sudo: the page opens in the browser of the user who ran sudo.
  return pc.sudo && owner.uid == *pc.sudo;
}

void closeRefused(peerCheck& pc, std::vector<int> fds) {
  if (fds.empty()) return;
  if (!pc.closerStarted) {
    try {
      std::thread([&pc] { drain(pc.mu, pc.closeWake, pc.closing, sys::ResetSockets); }).detach();
      pc.closerStarted = true;
    } catch (const std::system_error&) {
      sys::ResetSockets(fds);
      return;
    }
  }
  {
    std::lock_guard<std::mutex> lk(pc.mu);
    pc.closing.insert(pc.closing.end(), fds.begin(), fds.end());
  }
  pc.closeWake.notify_one();
}

peerAnswer checkPeer(peerCheck& pc, int fd, uint64_t id) {
  if (pc.probe.source == sys::PeerSource::None) return peerAnswer::allowed;  // the token alone guards there
  sys::TcpEnds ends;
  if (sys::PeerEnds(fd, &ends)) return peerAnswer::refused;
  if (pc.probe.source == sys::PeerSource::Diag) {
    sys::DiagAnswer a = sys::OwnerByDiag(ends);
    if (a.answered) return ownerAllowed(pc, a.owner) ? peerAnswer::allowed : peerAnswer::refused;
    // The kernel could not look this time: the tables may still know.
  }
  if (!pc.workerStarted) {
    try {
      std::thread([&pc] { drain(pc.mu, pc.wake, pc.queued, [&pc](const auto& batch) { lookUp(pc, batch); }); }).detach();
      pc.workerStarted = true;
    } catch (const std::system_error&) {
      return peerAnswer::refused;  // no thread to look with now; the next connection tries again
    }
  }
  {
    std::lock_guard<std::mutex> lk(pc.mu);
    pc.queued.emplace_back(id, ends);
  }
  pc.wake.notify_one();
  return peerAnswer::later;
}

}  // namespace installer
