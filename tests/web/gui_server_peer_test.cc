// The check of who connects, on its own: the verdict at once through the kernel's diagnostics; through
// the /proc tables, off the calling thread, one read for every connection waiting.
#include "installer/gui_server_peer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/asuser.h"
#include "tests/support/loopback.h"
#include "tests/support/support.h"

namespace installer {
namespace {

using testsupport::Listener;

constexpr uid_t otherUid = 65534;

// Accepted connections of three kinds: this process's, another user's (while the test holds
// them), and one whose process closed its end.
struct Connections {
  std::vector<int> mine, theirs, closed;
  std::vector<int> clients;
  std::unique_ptr<testsupport::AsUser> other;
  std::string cannot;  // why there is no other user's connection

  Connections(const Listener& l, int count) {
    for (int i = 0; i < count; ++i) {
      clients.push_back(l.Connect());
      mine.push_back(l.Accept());
    }
    int c = l.Connect();
    ::close(c);
    closed.push_back(l.Accept());
    other = std::make_unique<testsupport::AsUser>(otherUid, [&l, count](int ctl) {
      std::vector<int> held;
      for (int i = 0; i < count; ++i) held.push_back(l.Connect());
      testsupport::WriteLine(ctl, "connected");
      return testsupport::ReadLine(ctl) ? 0 : 1;
    });
    cannot = other->cannot();
    if (!cannot.empty()) return;
    if (testsupport::ReadLine(other->ctl()) != "connected") {
      cannot = "the other user's client did not connect";
      return;
    }
    for (int i = 0; i < count; ++i) theirs.push_back(l.Accept());
  }
  ~Connections() {
    if (other && other->cannot().empty()) {
      testsupport::WriteLine(other->ctl(), "done");
      other->Wait();
    }
    for (const auto* fds : {&mine, &theirs, &closed, &clients})
      for (int fd : *fds)
        if (fd >= 0) ::close(fd);
  }
};

// The verdicts as they arrive on the worker; the first delivery may be held until the test lets it go.
struct Deliveries {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::vector<peerVerdict>> batches;
  bool holdFirst = false;
  bool released = false;

  void deliver(std::vector<peerVerdict> v) {
    std::unique_lock<std::mutex> lk(mu);
    batches.push_back(std::move(v));
    changed.notify_all();
    if (holdFirst && batches.size() == 1)
      changed.wait_for(lk, std::chrono::seconds(60), [&] { return released; });
  }
  // Waits up to a minute for the given number of verdicts; false when fewer came.
  bool await(size_t verdicts) {
    std::unique_lock<std::mutex> lk(mu);
    return changed.wait_for(lk, std::chrono::seconds(60), [&] { return count() >= verdicts; });
  }
  size_t count() const {
    size_t n = 0;
    for (const auto& b : batches) n += b.size();
    return n;
  }
};

peerCheck* newCheck(const Listener& l, const std::shared_ptr<Deliveries>& d) {
  return newPeerCheck(l.fd, [d](std::vector<peerVerdict> v) { d->deliver(std::move(v)); });
}

TEST(PeerCheck, WithTheDiagnosticsTheVerdictComesAtOnce) {
  if (std::string why = testsupport::DiagCannotAnswer(); !why.empty()) GTEST_SKIP() << why;
  testsupport::ScopedEnv sudo("SUDO_UID", std::nullopt);
  Listener l(AF_INET);
  ASSERT_TRUE(l.skip.empty()) << l.skip;
  auto d = std::make_shared<Deliveries>();
  peerCheck* pc = newCheck(l, d);
  ASSERT_EQ(static_cast<int>(pc->probe.source), static_cast<int>(sys::PeerSource::Diag)) << sys::TextOf(pc->probe.diagErr);
  Connections c(l, 3);
  uint64_t id = 0;
  for (int fd : c.mine) EXPECT_EQ(checkPeer(*pc, fd, ++id), peerAnswer::allowed);
  for (int fd : c.closed) EXPECT_EQ(checkPeer(*pc, fd, ++id), peerAnswer::refused);
  for (int fd : c.theirs) EXPECT_EQ(checkPeer(*pc, fd, ++id), peerAnswer::refused);
  // Nothing went to the tables: no thread uses the check, and it can go.
  EXPECT_FALSE(pc->workerStarted);
  if (!pc->workerStarted) delete pc;
  if (!c.cannot.empty()) GTEST_SKIP() << c.cannot;
}

TEST(PeerCheck, WithTheTablesWhatQueuedDuringAReadIsAnsweredByTheNextOne) {
  testsupport::ScopedEnv sudo("SUDO_UID", std::nullopt);
  testsupport::ScopedEnv protocol("LUMO_TEST_PEER_DIAG_PROTOCOL", "253");
  Listener l(AF_INET);
  ASSERT_TRUE(l.skip.empty()) << l.skip;
  auto d = std::make_shared<Deliveries>();
  d->holdFirst = true;
  peerCheck* pc = newCheck(l, d);
  ASSERT_EQ(static_cast<int>(pc->probe.source), static_cast<int>(sys::PeerSource::Tables));
  EXPECT_FALSE(pc->probe.tablesErr) << sys::TextOf(pc->probe.tablesErr);
  Connections c(l, 10);

  // The first connection's read, its verdict held: the worker is busy with it.
  ASSERT_EQ(checkPeer(*pc, c.mine[0], 1), peerAnswer::later);
  ASSERT_TRUE(d->await(1)) << "no verdict for the first connection";
  std::map<uint64_t, bool> want = {{1, true}};
  uint64_t id = 1;
  for (size_t i = 1; i < c.mine.size(); ++i) {
    ASSERT_EQ(checkPeer(*pc, c.mine[i], ++id), peerAnswer::later);
    want[id] = true;
  }
  for (int fd : c.closed) {
    ASSERT_EQ(checkPeer(*pc, fd, ++id), peerAnswer::later);
    want[id] = false;
  }
  for (int fd : c.theirs) {
    ASSERT_EQ(checkPeer(*pc, fd, ++id), peerAnswer::later);
    want[id] = false;
  }
  {
    std::lock_guard<std::mutex> lk(d->mu);
    d->released = true;
  }
  d->changed.notify_all();
  ASSERT_TRUE(d->await(want.size())) << "verdicts: " << d->count() << " of " << want.size();

  std::lock_guard<std::mutex> lk(d->mu);
  ASSERT_EQ(d->batches.size(), 2u) << "everything queued during the first read goes in the second";
  std::map<uint64_t, bool> got;
  for (const auto& b : d->batches)
    for (const peerVerdict& v : b) EXPECT_TRUE(got.emplace(v.id, v.allowed).second) << "two verdicts for " << v.id;
  EXPECT_EQ(got, want);
  if (!c.cannot.empty()) GTEST_SKIP() << c.cannot;
}

// Standard error of this process goes to a file while the object lives.
struct CapturedStderr {
  testsupport::TempDir dir;
  std::string path = dir.file("stderr");
  int saved = ::dup(STDERR_FILENO);

  CapturedStderr() {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    EXPECT_GE(saved, 0) << std::strerror(errno);
    if (fd >= 0 && saved >= 0) {
      EXPECT_EQ(::dup2(fd, STDERR_FILENO), STDERR_FILENO) << std::strerror(errno);
    }
    if (fd >= 0) ::close(fd);
  }
  ~CapturedStderr() {
    if (saved < 0) return;
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
  }
  std::string text() const { return testsupport::ReadFile(path); }
};

// A read of the tables that stops at its bound before a connection's row is said once a run on
// standard error, however many connections it turns away; a read that finds them says nothing.
TEST(PeerCheck, ATableReadCutByItsBoundIsToldOnce) {
  testsupport::ScopedEnv sudo("SUDO_UID", std::nullopt);
  testsupport::ScopedEnv protocol("LUMO_TEST_PEER_DIAG_PROTOCOL", "253");
  struct {
    const char* name;
    size_t tableLines;
    bool allowed;
    std::string said;
  } cases[] = {
      {"the whole table read", sys::kTableLinesMax, true, ""},
      // The header and one row: listening sockets come first, and ours is one.
      {"the table's first two lines read", 2, false,
       "server: a socket table in /proc/net has more than 2 lines: connections whose owner is not in the lines read "
       "are closed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener l(AF_INET);
    ASSERT_TRUE(l.skip.empty()) << l.skip;
    auto d = std::make_shared<Deliveries>();
    peerCheck* pc = newCheck(l, d);
    ASSERT_EQ(static_cast<int>(pc->probe.source), static_cast<int>(sys::PeerSource::Tables));
    pc->tableLines = c.tableLines;
    CapturedStderr err;
    // One connection at a time: a read of the tables for each.
    constexpr int count = 5;
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
      fds.push_back(l.Connect());
      ASSERT_GE(fds.back(), 0) << std::strerror(errno);
      fds.push_back(l.Accept());
      ASSERT_GE(fds.back(), 0);
      ASSERT_EQ(checkPeer(*pc, fds.back(), static_cast<uint64_t>(i + 1)), peerAnswer::later);
      ASSERT_TRUE(d->await(static_cast<size_t>(i + 1))) << "no verdict for connection " << i + 1;
    }
    {
      std::lock_guard<std::mutex> lk(d->mu);
      EXPECT_EQ(d->batches.size(), static_cast<size_t>(count));
      for (const auto& b : d->batches)
        for (const peerVerdict& v : b) EXPECT_EQ(v.allowed, c.allowed) << "connection " << v.id;
    }
    EXPECT_EQ(err.text(), c.said);
    for (int fd : fds) ::close(fd);
  }
}

// Refused connections are reset on a thread of their own, each of them, and soon.
TEST(PeerCheck, RefusedSocketsAreResetOffTheCallingThread) {
  Listener l(AF_INET);
  ASSERT_TRUE(l.skip.empty()) << l.skip;
  auto d = std::make_shared<Deliveries>();
  peerCheck* pc = newCheck(l, d);
  std::vector<int> clients, servers;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(l.Connect());
    ASSERT_GE(clients.back(), 0) << std::strerror(errno);
    servers.push_back(l.Accept());
    ASSERT_GE(servers.back(), 0);
  }
  closeRefused(*pc, servers);
  for (size_t i = 0; i < clients.size(); ++i) {
    struct pollfd p = {clients[i], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 60000), 1) << "client " << i << " saw no end within a minute";
    char byte;
    errno = 0;
    EXPECT_EQ(::recv(clients[i], &byte, 1, MSG_DONTWAIT), -1) << "client " << i;
    EXPECT_EQ(errno, ECONNRESET) << "client " << i;
    ::close(clients[i]);
  }
}

TEST(PeerCheck, WhoseOwnerIsAllowed) {
  peerCheck root;
  root.self = 0;
  root.sudo = 1000;
  peerCheck user;
  user.self = 1000;
  struct {
    const char* name;
    const peerCheck& pc;
    sys::PeerOwnerResult owner;
    bool want;
  } cases[] = {
      {"the user's own", user, {1000, std::nullopt}, true},
      {"another user's", user, {1001, std::nullopt}, false},
      {"root's, when the user is not root", user, {0, std::nullopt}, false},
      {"no owner found", user, {1000, sys::Error{"not in the tables", nullptr}}, false},
      {"root's own", root, {0, std::nullopt}, true},
      {"the sudo user's, for root", root, {1000, std::nullopt}, true},
      {"another user's, for root through sudo", root, {1001, std::nullopt}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ownerAllowed(c.pc, c.owner), c.want) << c.name;
}

}  // namespace
}  // namespace installer
