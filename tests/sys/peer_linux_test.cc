// Tests of the lookup of who owns the other end of a loopback TCP connection (Linux).
#ifdef __linux__
#include "utils/sys/peer_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/asuser.h"
#include "tests/support/loopback.h"
#include "tests/support/support.h"

namespace {

// The uid as which AsUser runs the other user's clients; the tests expect it back as those
// connections' owner.
constexpr uid_t otherUid = 65534;

using testsupport::Listener;

// Any family other than AF_INET is named IPv6.
const char* familyName(int family) { return family == AF_INET ? "IPv4" : "IPv6"; }

// Runs check once per loopback the system has: IPv4 always, IPv6 when there is ::1.
void forEachLoopback(const std::function<void(const Listener&)>& check) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(familyName(family));
    Listener l(family);
    if (!l.skip.empty()) {
      // Only IPv6 may be missing; an IPv4 listener that cannot be made fails the test.
      EXPECT_EQ(family, AF_INET6) << l.skip;
      continue;
    }
    check(l);
  }
}

// The two ways to the owner of the other end of an accepted connection.
struct Way {
  const char* name;
  bool diag;  // sock_diag; else the /proc tables
};

void PrintTo(const Way& way, std::ostream* os) { *os << way.name; }

class PeerOwner : public testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    // Only the sock_diag way needs a check: when DiagCannotAnswer gives a reason, the test is
    // skipped, while the /proc way always runs.
    if (!GetParam().diag) return;
    if (std::string why = testsupport::DiagCannotAnswer(); !why.empty()) GTEST_SKIP() << why;
  }

  // The owner of the other end of the accepted connection `server`, found this test's way.
  sys::PeerOwnerResult lookup(int server) {
    sys::TcpEnds ends;
    // On failure the lookup returns uid 0 together with the error, so callers that expect no owner
    // see the error, not the uid.
    if (std::optional<sys::Error> err = sys::PeerEnds(server, &ends)) {
      ADD_FAILURE() << "PeerEnds: " << err->text;
      return {0, err};
    }
    if (GetParam().diag) {
      sys::DiagAnswer diag = sys::OwnerByDiag(ends);
      // answered must be set even when the owner carries an error, so a test that expects no owner
      // still requires sock_diag to have replied.
      EXPECT_TRUE(diag.answered) << sys::TextOf(diag.owner.err);
      return diag.owner;
    }
    // A one-entry batch: OwnersByTables writes each query's owner in place.
    std::vector<sys::PeerQuery> tables = {{ends, {}}};
    sys::OwnersByTables(tables);
    return tables[0].owner;
  }

  void ExpectOwner(int server, uid_t want) {
    sys::PeerOwnerResult r = lookup(server);
    EXPECT_FALSE(r.err) << sys::TextOf(r.err);
    EXPECT_EQ(r.uid, want);
  }

  void ExpectNoOwner(int server) {
    sys::PeerOwnerResult r = lookup(server);
    EXPECT_TRUE(r.err) << "gave uid " << r.uid;
  }
};

// Each TEST_P runs once per way, and the way's name becomes the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Ways, PeerOwner, testing::Values(Way{"sock_diag", true}, Way{"proc", false}),
                         [](const testing::TestParamInfo<Way>& info) { return std::string(info.param.name); });

TEST_P(PeerOwner, AConnectionOfThisProcessIsOurs) {
  forEachLoopback([&](const Listener& l) {
    for (bool dualStack : {false, true}) {
      // Connecting from an IPv6 socket is tried only against the IPv4 listener; the ends must
      // still come back as IPv4.
      if (dualStack && l.family != AF_INET) continue;
      SCOPED_TRACE(dualStack ? "from an IPv6 socket" : "");
      int client = l.Connect(dualStack);
      ASSERT_GE(client, 0) << std::strerror(errno);
      int server = l.Accept();
      ASSERT_GE(server, 0);
      // The ends turned round: the client's own port is the source.
      sys::TcpEnds ends;
      ASSERT_FALSE(sys::PeerEnds(server, &ends));
      sockaddr_storage own{};
      socklen_t len = sizeof own;
      ::getsockname(client, reinterpret_cast<sockaddr*>(&own), &len);
      // getsockname fills a sockaddr_storage, and the port sits in each family's own struct, so it
      // is read according to the family.
      uint16_t clientPort = ntohs(own.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&own)->sin_port
                                                           : reinterpret_cast<sockaddr_in6*>(&own)->sin6_port);
      EXPECT_EQ(ends.family, l.family);
      EXPECT_EQ(ends.srcPort, clientPort);
      EXPECT_EQ(ends.dstPort, l.port);
      ExpectOwner(server, ::geteuid());
      ::close(client);
      ::close(server);
    }
  });
}

TEST_P(PeerOwner, AClientOfAnotherUserIsThatUser) {
  forEachLoopback([&](const Listener& l) {
    testsupport::AsUser client(otherUid, [&](int ctl) {
      // The client reports connect's result, then waits on ctl: any line read ends it with status
      // 0, and a closed control descriptor ends it with 1.
      int c = l.Connect();
      testsupport::WriteLine(ctl, c >= 0 ? "connected" : std::string("connect: ") + std::strerror(errno));
      // Holds the connection until the test has looked.
      return testsupport::ReadLine(ctl) ? 0 : 1;
    });
    if (!client.cannot().empty()) GTEST_SKIP() << client.cannot();
    // Waiting for "connected" first ensures the connection is queued before Accept.
    ASSERT_EQ(testsupport::ReadLine(client.ctl()), "connected");
    int server = l.Accept();
    ASSERT_GE(server, 0);
    ExpectOwner(server, otherUid);
    testsupport::WriteLine(client.ctl(), "done");
    // "done" lets the client exit, and Wait gives its exit status.
    EXPECT_EQ(client.Wait(), 0);
    ::close(server);
  });
}

// The kernel keeps a closed socket for a while with no process behind it, and reports uid 0 for it
// once it is in TIME_WAIT: that must not pass for root.
TEST_P(PeerOwner, AnEndThatItsProcessClosedHasNoOwner) {
  forEachLoopback([&](const Listener& l) {
    int client = l.Connect();
    ASSERT_GE(client, 0);
    // One byte is written and the client is closed before the server accepts, so the accepted
    // socket's other end already has no process.
    ASSERT_EQ(::write(client, "x", 1), 1);
    ::close(client);
    int server = l.Accept();
    ASSERT_GE(server, 0);
    ExpectNoOwner(server);
    // Also once the end's closing has reached us.
    struct pollfd p = {server, POLLRDHUP, 0};
    // POLLRDHUP is reported once the peer's shutdown arrives; 60000 ms caps the wait at 60 s.
    ASSERT_EQ(::poll(&p, 1, 60000), 1);
    ExpectNoOwner(server);
    ::close(server);
  });
}

TEST(PeerEnds, WhatIsNoConnectionHasNoOtherEnd) {
  Listener l(AF_INET);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  struct {
    const char* name;
    int fd;
  } cases[] = {{"a listening socket", l.fd}, {"a pipe", pipeFds[0]}, {"a closed descriptor", 1 << 20}};
  for (const auto& c : cases) {
    sys::TcpEnds ends;
    // A listening socket has no other end, and a pipe or a closed descriptor is no socket, so each
    // must give an error.
    EXPECT_TRUE(sys::PeerEnds(c.fd, &ends)) << c.name;
  }
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

// A row of /proc/net/tcp (or tcp6) with these ends, uid and inode, as the kernel prints it.
std::string row(const std::string& local, const std::string& remote, const std::string& uid, const std::string& inode = "4711") {
  // Fields in order: slot, local and remote address:port in hex, state 01, queues, timer,
  // retransmits, uid, timeout 0, inode, then the tail the kernel adds.
  return "   7: " + local + " " + remote + " 01 00000000:00000000 00:00000000 00000000 " + uid + "        0 " + inode +
         " 1 0000000000000000 20 4 30 10 -1\n";
}

// Drops the trailing newline, for a table whose last line has no line end.
std::string noEnd(const std::string& line) { return line.substr(0, line.size() - 1); }

const std::string header4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
const std::string header6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

// The other end of a connection to 127.0.0.1:8080 from 127.0.0.<host>:<port>.
sys::TcpEnds from4(unsigned char host, uint16_t port) {
  sys::TcpEnds e;
  e.family = AF_INET;
  const unsigned char src[4] = {127, 0, 0, host}, dst[4] = {127, 0, 0, 1};
  std::memcpy(e.src, src, 4);
  std::memcpy(e.dst, dst, 4);
  e.srcPort = port;
  e.dstPort = 8080;
  return e;
}

TEST(PeerOwnerTable, FindsTheRowsOfTheSocketsAskedAbout) {
  if (std::endian::native != std::endian::little) GTEST_SKIP() << "the fixture rows are as a little-endian kernel prints them";
  // The other end is 127.0.0.1:40000 (or [::1]:40000), we are port 8080 of the same address.
  const sys::TcpEnds v4 = from4(1, 40000);
  sys::TcpEnds v6;
  v6.family = AF_INET6;
  v6.src[15] = v6.dst[15] = 1;
  v6.srcPort = 40000;
  v6.dstPort = 8080;
  // Ports are in hex: 9C40 is 40000 and 1F90 is 8080.
  const std::string them4 = "0100007F:9C40", us4 = "0100007F:1F90";
  const std::string them6 = "00000000000000000000000001000000:9C40", us6 = "00000000000000000000000001000000:1F90";
  // listener4 is the listening socket's row and ours4 is our own end of the connection; neither is
  // the other end's row, whose local address is them and whose remote address is us.
  const std::string listener4 = row(us4, "00000000:0000", "0"), ours4 = row(us4, them4, "0");
  const std::string longTail(600, 'x');

  struct ask {
    sys::TcpEnds ends;
    std::string want;  // the uid, or "" when the lookup must fail
  };
  // A 600-byte tail makes a line too long to read whole: its start would match with uid 5, yet it
  // is skipped, and the next row still counts. A row with inode 0 has no owner, even with uid 0.
  struct {
    const char* name;
    std::string table;
    std::vector<ask> asks;
    // The limit counts the header as a line: with a limit of 3 the table's fourth line is past it,
    // and with 4 that line is read.
    size_t maxLines = sys::kTableLinesMax;
    bool pastBound = false;  // the sockets not found are told the table went on past the line limit
  } cases[] = {
      {"among others", header4 + listener4 + ours4 + row(them4, us4, "1000") + row("0100007F:9C41", us4, "7"), {{v4, "1000"}}},
      {"only our own end of it", header4 + listener4 + ours4, {{v4, ""}}},
      {"an IPv6 row", header6 + row(us6, "00000000000000000000000000000000:0000", "0") + row(them6, us6, "65534"), {{v6, "65534"}}},
      {"IPv4 ends against IPv6 rows", header6 + row(them6, us6, "65534"), {{v4, ""}}},
      {"IPv6 ends against IPv4 rows", header4 + row(them4, us4, "1000"), {{v6, ""}}},
      {"a closed end (no inode; uid 0 in TIME_WAIT)", header4 + row(them4, us4, "0", "0"), {{v4, ""}}},
      {"the last line without its line end", header4 + noEnd(row(them4, us4, "1000")), {{v4, "1000"}}},
      {"malformed rows of the same ends are skipped",
       header4 + row(them4, us4, "12a") + row(them4, us4, "-1") + row(them4, us4, "4294967296") +
           row(them4, us4, "1000", "x1") + row("0100007G:9C40", us4, "5") + row("0100007F:9C4", us4, "5") +
           row("100007F:9C40", us4, "5") + "   7: " + them4 + " " + us4 + " 01\n" + "\n" + "garbage\n" +
           row(them4, us4, "1001"),
       {{v4, "1001"}}},
      {"only malformed rows", row(them4, us4, "12a") + row(them4, us4, "1000", "x1") + "   7: " + them4 + " " + us4 + "\n", {{v4, ""}}},
      {"an over-long line is skipped whole", header4 + noEnd(row(them4, us4, "5")) + longTail + "\n", {{v4, ""}}},
      {"the row after an over-long line counts",
       header4 + noEnd(row(them4, us4, "5")) + longTail + "\n" + row(them4, us4, "1002"),
       {{v4, "1002"}}},
      {"a row past the line limit is not read", header4 + listener4 + ours4 + row(them4, us4, "1000"), {{v4, ""}}, 3, true},
      {"a row at the line limit is read", header4 + listener4 + ours4 + row(them4, us4, "1000"), {{v4, "1000"}}, 4},
      {"a row before the line limit is read, one past it not",
       header4 + row("0100007F:9C41", us4, "1001") + ours4 + row(them4, us4, "1000"),
       {{from4(1, 40001), "1001"}, {v4, ""}},
       3,
       true},
      {"a table that ends at the line limit", header4 + listener4 + ours4, {{v4, ""}}, 3},
      {"a table that ends at the line limit without its line end", header4 + listener4 + noEnd(ours4), {{v4, ""}}, 3},
      {"the limit reached within a read that ends the table", header4 + listener4 + ours4 + noEnd(ours4), {{v4, ""}}, 3, true},
      {"an empty table", "", {{v4, ""}}},
      {"several sockets in one read, each its own row",
       header4 + listener4 + row("0100007F:9C42", us4, "1002") + row(them4, us4, "1000") + row("0100007F:9C43", us4, "0", "0") +
           row("0100007F:9C41", us4, "1001"),
       {{v4, "1000"}, {from4(1, 40001), "1001"}, {from4(1, 40002), "1002"}, {from4(1, 40003), ""}, {from4(1, 40004), ""}, {v6, ""}}},
      {"the same ports from two addresses",
       header4 + row("0200007F:9C40", us4, "1002") + row(them4, us4, "1000"),
       {{from4(2, 40000), "1002"}, {v4, "1000"}, {from4(3, 40000), ""}}},
      {"no socket asked about", header4 + row(them4, us4, "1000"), {}},
  };
  // The malformed rows cover a uid with a letter, a negative uid, 4294967296 (one past the largest
  // 32-bit value), a non-numeric inode, a non-hex digit, a 3-digit port, a 7-digit address, a row
  // cut after its state, a blank line and garbage; only the last, well-formed row may answer.
  testsupport::TempDir tmp;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tmp.file("table" + std::to_string(n++));
    testsupport::WriteFile(path, c.table);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<sys::PeerQuery> queries;
    for (const ask& a : c.asks) queries.push_back({a.ends, {}});
    // One call answers every query in the batch, each from its own row, matched on family, both
    // addresses and both ports.
    sys::OwnersInTable(fd, queries, c.maxLines);
    ::close(fd);
    for (size_t i = 0; i < c.asks.size(); ++i) {
      const sys::PeerOwnerResult& r = queries[i].owner;
      if (c.asks[i].want.empty()) {
        EXPECT_TRUE(r.err) << "socket " << i << ": gave uid " << r.uid;
      } else {
        EXPECT_FALSE(r.err) << "socket " << i << ": " << sys::TextOf(r.err);
        EXPECT_EQ(std::to_string(r.uid), c.asks[i].want) << "socket " << i;
      }
      // pastBound is expected only for sockets left unfound in a case that stopped at its limit; a
      // table that ends exactly at the limit leaves it unset, but a line after the limit sets it
      // even without its line end.
      EXPECT_EQ(queries[i].pastBound, c.pastBound && c.asks[i].want.empty()) << "socket " << i;
    }
  }
}

// Many connections, of this process and of another user, IPv4, IPv6 and IPv6 to IPv4, some closed
// by their process: one call answers each as a lookup of its own would.
TEST(PeerOwnerTables, OneReadAnswersEveryConnection) {
  struct conn {
    int server;
    std::string want;  // the uid, or "" when there is no owner
    std::string what;
  };
  std::vector<conn> conns;
  std::vector<int> clients;
  std::vector<std::unique_ptr<testsupport::AsUser>> others;
  std::vector<std::unique_ptr<Listener>> listeners;
  for (int family : {AF_INET, AF_INET6}) {
    auto l = std::make_unique<Listener>(family);
    if (!l->skip.empty()) {
      EXPECT_EQ(family, AF_INET6) << l->skip;
      continue;
    }
    for (int i = 0; i < 20; ++i) {
      // Every odd IPv4 connection comes from an IPv6 socket.
      bool dualStack = family == AF_INET && i % 2 == 1;
      int c = l->Connect(dualStack);
      ASSERT_GE(c, 0) << std::strerror(errno);
      int server = l->Accept();
      ASSERT_GE(server, 0);
      // Every fifth client (i = 4, 9, 14, 19) is closed at once, so 4 of each family's 20
      // connections must have no owner.
      if (i % 5 == 4) {
        ::close(c);
        conns.push_back({server, "", std::string(familyName(family)) + " closed"});
      } else {
        // The other clients stay open until the end, so their sockets keep this process as owner.
        clients.push_back(c);
        conns.push_back({server, std::to_string(::geteuid()), std::string(familyName(family)) + (dualStack ? " from IPv6" : "")});
      }
    }
    const Listener& ref = *l;
    // The other user's child holds 10 connections open until told "done"; if AsUser cannot run,
    // those connections are left out instead of the test being skipped.
    auto other = std::make_unique<testsupport::AsUser>(otherUid, [&ref](int ctl) {
      std::vector<int> held;
      for (int i = 0; i < 10; ++i) {
        int c = ref.Connect();
        if (c < 0) {
          testsupport::WriteLine(ctl, std::string("connect: ") + std::strerror(errno));
          return 1;
        }
        held.push_back(c);
      }
      testsupport::WriteLine(ctl, "connected");
      return testsupport::ReadLine(ctl) ? 0 : 1;
    });
    if (other->cannot().empty()) {
      ASSERT_EQ(testsupport::ReadLine(other->ctl()), "connected");
      for (int i = 0; i < 10; ++i) {
        int server = l->Accept();
        ASSERT_GE(server, 0);
        conns.push_back({server, std::to_string(otherUid), std::string(familyName(family)) + " of another user"});
      }
      others.push_back(std::move(other));
    }
    // Listeners are kept until the end, because the other user's function holds a reference to one
    // of them.
    listeners.push_back(std::move(l));
  }

  std::vector<sys::PeerQuery> queries;
  for (const conn& c : conns) {
    sys::TcpEnds ends;
    // PeerEnds must succeed for every accepted socket, whether or not its client was closed.
    ASSERT_FALSE(sys::PeerEnds(c.server, &ends));
    queries.push_back({ends, {}});
  }
  sys::OwnersByTables(queries);
  for (size_t i = 0; i < conns.size(); ++i) {
    SCOPED_TRACE("connection " + std::to_string(i) + ", " + conns[i].what);
    const sys::PeerOwnerResult& r = queries[i].owner;
    if (conns[i].want.empty()) {
      EXPECT_TRUE(r.err) << "gave uid " << r.uid;
    } else {
      EXPECT_FALSE(r.err) << sys::TextOf(r.err);
      EXPECT_EQ(std::to_string(r.uid), conns[i].want);
    }
  }

  // The other users' clients are released and reaped before the sockets close.
  for (const auto& o : others) {
    testsupport::WriteLine(o->ctl(), "done");
    EXPECT_EQ(o->Wait(), 0);
  }
  for (int c : clients) ::close(c);
  for (const conn& c : conns) ::close(c.server);
}

// ENOENT means "no such socket" as well as "no diagnostics for TCP": the probe on a listener of
// ours, which exists, tells the two apart. A protocol the kernel has no handler for stands in for a
// kernel without TCP's.
TEST(PeerSource, TheProbeOnOurListenerChoosesTheWay) {
  struct {
    const char* name;
    std::optional<std::string> protocol;  // unset: TCP's, as the environment leaves it
    sys::PeerSource want;
  } cases[] = {
      {"TCP's diagnostics", std::nullopt, sys::PeerSource::Diag},
      {"no diagnostics for the protocol", "253", sys::PeerSource::Tables},
  };
  std::string skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held in an optional so that the variable is set only for the case that names a protocol, and
    // is restored when the iteration ends.
    std::optional<testsupport::ScopedEnv> protocol;
    if (c.protocol) protocol.emplace("LUMO_TEST_PEER_DIAG_PROTOCOL", c.protocol);
    if (c.want == sys::PeerSource::Diag) {
      if (std::string why = testsupport::DiagCannotAnswer(); !why.empty()) {
        // A sock_diag case that cannot run is noted instead of skipped at once, so the Tables case
        // still runs; the skip is reported at the end.
        skipped = std::string(c.name) + ": " + why;
        continue;
      }
    }
    forEachLoopback([&](const Listener& l) {
      sys::PeerProbe probe = sys::ProbePeerSource(l.fd);
      EXPECT_EQ(static_cast<int>(probe.source), static_cast<int>(c.want)) << sys::TextOf(probe.diagErr);
      // diagErr carries the reason sock_diag was given up, so it is set exactly when the probe
      // chose the tables; the tables must work on our own listener either way.
      EXPECT_EQ(probe.diagErr.has_value(), c.want == sys::PeerSource::Tables) << sys::TextOf(probe.diagErr);
      EXPECT_FALSE(probe.tablesErr) << sys::TextOf(probe.tablesErr);
      // Without the handler, a connection that exists gets the same ENOENT as one that does not.
      if (c.want == sys::PeerSource::Tables) {
        int client = l.Connect();
        ASSERT_GE(client, 0);
        int server = l.Accept();
        ASSERT_GE(server, 0);
        sys::TcpEnds ends;
        ASSERT_FALSE(sys::PeerEnds(server, &ends));
        sys::DiagAnswer diag = sys::OwnerByDiag(ends);
        EXPECT_TRUE(diag.owner.err) << "gave uid " << diag.owner.uid;
        std::vector<sys::PeerQuery> tables = {{ends, {}}};
        sys::OwnersByTables(tables);
        EXPECT_FALSE(tables[0].owner.err) << sys::TextOf(tables[0].owner.err);
        // The tables still find this process as the owner of the connection that sock_diag could
        // not see.
        EXPECT_EQ(tables[0].owner.uid, ::geteuid());
        ::close(client);
        ::close(server);
      }
    });
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(PeerSource, WhatIsNoListenerOfOursFindsNoWay) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  struct {
    const char* name;
    int fd;
  } cases[] = {{"a pipe", pipeFds[0]}, {"a closed descriptor", 1 << 20}};
  for (const auto& c : cases) {
    // Without a listener of ours, the probe falls back to the tables and reports an error for each
    // way.
    sys::PeerProbe probe = sys::ProbePeerSource(c.fd);
    EXPECT_EQ(static_cast<int>(probe.source), static_cast<int>(sys::PeerSource::Tables)) << c.name;
    EXPECT_TRUE(probe.diagErr) << c.name;
    EXPECT_TRUE(probe.tablesErr) << c.name;
  }
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

}  // namespace
#endif
