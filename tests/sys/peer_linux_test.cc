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
#include <string>
#include <vector>

#include "tests/support/asuser.h"
#include "tests/support/support.h"

namespace {

constexpr uid_t otherUid = 65534;

// A loopback listener of one family on a port the system chooses.
struct Listener {
  int family;
  int fd = -1;
  int port = 0;
  std::string skip;  // set when the system has no loopback of this family

  explicit Listener(int fam) : family(fam) {
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage sa = address(0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
      skip = std::string("no loopback listener for this family: ") + std::strerror(errno);
      return;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&sa)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }

  sockaddr_storage address(int p) const {
    sockaddr_storage sa{};
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&sa);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      in->sin_port = htons(static_cast<uint16_t>(p));
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      in6->sin6_port = htons(static_cast<uint16_t>(p));
    }
    return sa;
  }

  // A client socket connected to the listener; -1 on failure. Safe after fork. For an IPv4
  // listener, dualStack makes it an IPv6 socket that reaches 127.0.0.1 as ::ffff:127.0.0.1.
  int Connect(bool dualStack = false) const {
    sockaddr_storage sa = address(port);
    if (dualStack) {
      sockaddr_in6 in6{};
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &in6.sin6_addr);
      std::memcpy(&sa, &in6, sizeof in6);
    }
    int c = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
    return c;
  }

  // The next connection, waited for up to a minute; -1 when none came.
  int Accept() const {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

const char* familyName(int family) { return family == AF_INET ? "IPv4" : "IPv6"; }

// Runs check once per loopback the system has: IPv4 always, IPv6 when there is ::1.
void forEachLoopback(const std::function<void(const Listener&)>& check) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(familyName(family));
    Listener l(family);
    if (!l.skip.empty()) {
      EXPECT_EQ(family, AF_INET6) << l.skip;
      continue;
    }
    check(l);
  }
}

struct Way {
  const char* name;
  sys::PeerOwnerResult r;
};

// The three ways to the owner of the other end of the accepted connection `server`.
std::vector<Way> lookups(int server) {
  sys::TcpEnds ends;
  if (std::optional<sys::Error> err = sys::PeerEnds(server, &ends)) {
    ADD_FAILURE() << "PeerEnds: " << err->text;
    return {};
  }
  return {{"PeerOwner", sys::PeerOwner(server)}, {"sock_diag", sys::OwnerByDiag(ends)}, {"/proc", sys::OwnerByProc(ends)}};
}

void ExpectOwner(int server, uid_t want) {
  for (const auto& w : lookups(server)) {
    EXPECT_TRUE(w.r.supported) << w.name;
    EXPECT_FALSE(w.r.err) << w.name << ": " << sys::TextOf(w.r.err);
    EXPECT_EQ(w.r.uid, want) << w.name;
  }
}

void ExpectNoOwner(int server) {
  for (const auto& w : lookups(server)) EXPECT_TRUE(w.r.err) << w.name << " gave uid " << w.r.uid;
}

TEST(PeerOwner, AConnectionOfThisProcessIsOurs) {
  forEachLoopback([](const Listener& l) {
    for (bool dualStack : {false, true}) {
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

TEST(PeerOwner, AClientOfAnotherUserIsThatUser) {
  forEachLoopback([](const Listener& l) {
    testsupport::AsUser client(otherUid, [&](int ctl) {
      int c = l.Connect();
      testsupport::WriteLine(ctl, c >= 0 ? "connected" : std::string("connect: ") + std::strerror(errno));
      // Holds the connection until the test has looked.
      return testsupport::ReadLine(ctl) ? 0 : 1;
    });
    if (!client.cannot().empty()) GTEST_SKIP() << client.cannot();
    ASSERT_EQ(testsupport::ReadLine(client.ctl()), "connected");
    int server = l.Accept();
    ASSERT_GE(server, 0);
    ExpectOwner(server, otherUid);
    testsupport::WriteLine(client.ctl(), "done");
    EXPECT_EQ(client.Wait(), 0);
    ::close(server);
  });
}

// The kernel keeps a closed socket for a while with no process behind it, and reports uid 0 for it
// once it is in TIME_WAIT: that must not pass for root.
TEST(PeerOwner, AnEndThatItsProcessClosedHasNoOwner) {
  forEachLoopback([](const Listener& l) {
    int client = l.Connect();
    ASSERT_GE(client, 0);
    ASSERT_EQ(::write(client, "x", 1), 1);
    ::close(client);
    int server = l.Accept();
    ASSERT_GE(server, 0);
    ExpectNoOwner(server);
    // Also once the end's closing has reached us.
    struct pollfd p = {server, POLLRDHUP, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1);
    ExpectNoOwner(server);
    ::close(server);
  });
}

TEST(PeerOwner, WhatIsNoConnectionHasNoOwner) {
  Listener l(AF_INET);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  struct {
    const char* name;
    int fd;
  } cases[] = {{"a listening socket", l.fd}, {"a pipe", pipeFds[0]}, {"a closed descriptor", 1 << 20}};
  for (const auto& c : cases) {
    sys::PeerOwnerResult r = sys::PeerOwner(c.fd);
    EXPECT_TRUE(r.err) << c.name;
  }
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

// A row of /proc/net/tcp (or tcp6) with these ends, uid and inode, as the kernel prints it.
std::string row(const std::string& local, const std::string& remote, const std::string& uid, const std::string& inode = "4711") {
  return "   7: " + local + " " + remote + " 01 00000000:00000000 00:00000000 00000000 " + uid + "        0 " + inode +
         " 1 0000000000000000 20 4 30 10 -1\n";
}

std::string noEnd(const std::string& line) { return line.substr(0, line.size() - 1); }

const std::string header4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
const std::string header6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

TEST(PeerOwnerTable, FindsTheRowOfTheOtherEnd) {
  if (std::endian::native != std::endian::little) GTEST_SKIP() << "the fixture rows are as a little-endian kernel prints them";
  // The other end is 127.0.0.1:40000 (or [::1]:40000), we are port 8080 of the same address.
  sys::TcpEnds v4;
  v4.family = AF_INET;
  const unsigned char lo4[4] = {127, 0, 0, 1};
  std::memcpy(v4.src, lo4, 4);
  std::memcpy(v4.dst, lo4, 4);
  v4.srcPort = 40000;
  v4.dstPort = 8080;
  sys::TcpEnds v6;
  v6.family = AF_INET6;
  v6.src[15] = v6.dst[15] = 1;
  v6.srcPort = 40000;
  v6.dstPort = 8080;
  const std::string them4 = "0100007F:9C40", us4 = "0100007F:1F90";
  const std::string them6 = "00000000000000000000000001000000:9C40", us6 = "00000000000000000000000001000000:1F90";
  const std::string listener4 = row(us4, "00000000:0000", "0"), ours4 = row(us4, them4, "0");
  const std::string longTail(600, 'x');

  struct {
    const char* name;
    const sys::TcpEnds& ends;
    std::string table;
    std::string want;  // the uid, or "" when the lookup must fail
    size_t maxLines = sys::kTableLinesMax;
  } cases[] = {
      {"among others", v4, header4 + listener4 + ours4 + row(them4, us4, "1000") + row("0100007F:9C41", us4, "7"), "1000"},
      {"only our own end of it", v4, header4 + listener4 + ours4, ""},
      {"an IPv6 row", v6, header6 + row(us6, "00000000000000000000000000000000:0000", "0") + row(them6, us6, "65534"), "65534"},
      {"IPv4 ends against IPv6 rows", v4, header6 + row(them6, us6, "65534"), ""},
      {"IPv6 ends against IPv4 rows", v6, header4 + row(them4, us4, "1000"), ""},
      {"a closed end (no inode; uid 0 in TIME_WAIT)", v4, header4 + row(them4, us4, "0", "0"), ""},
      {"the last line without its line end", v4, header4 + noEnd(row(them4, us4, "1000")), "1000"},
      {"malformed rows of the same ends are skipped",
       v4,
       header4 + row(them4, us4, "12a") + row(them4, us4, "-1") + row(them4, us4, "4294967296") +
           row(them4, us4, "1000", "x1") + row("0100007G:9C40", us4, "5") + row("0100007F:9C4", us4, "5") +
           row("100007F:9C40", us4, "5") + "   7: " + them4 + " " + us4 + " 01\n" + "\n" + "garbage\n" +
           row(them4, us4, "1001"),
       "1001"},
      {"only malformed rows", v4, row(them4, us4, "12a") + row(them4, us4, "1000", "x1") + "   7: " + them4 + " " + us4 + "\n", ""},
      {"an over-long line is skipped whole", v4, header4 + noEnd(row(them4, us4, "5")) + longTail + "\n", ""},
      {"the row after an over-long line counts", v4, header4 + noEnd(row(them4, us4, "5")) + longTail + "\n" + row(them4, us4, "1002"), "1002"},
      {"a row past the line limit is not read", v4, header4 + listener4 + ours4 + row(them4, us4, "1000"), "", 3},
      {"a row at the line limit is read", v4, header4 + listener4 + ours4 + row(them4, us4, "1000"), "1000", 4},
      {"an empty table", v4, "", ""},
  };
  testsupport::TempDir tmp;
  int n = 0;
  for (const auto& c : cases) {
    std::string path = tmp.file("table" + std::to_string(n++));
    testsupport::WriteFile(path, c.table);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    sys::PeerOwnerResult r = sys::OwnerInTable(fd, c.ends, c.maxLines);
    ::close(fd);
    if (c.want.empty()) {
      EXPECT_TRUE(r.err) << c.name << ": gave uid " << r.uid;
    } else {
      EXPECT_FALSE(r.err) << c.name << ": " << sys::TextOf(r.err);
      EXPECT_EQ(std::to_string(r.uid), c.want) << c.name;
    }
  }
}

}  // namespace
#endif
