// The web mode against another local user: their connections are closed unread; under sudo the
// sudo user is served. Through the kernel's socket diagnostics and through the /proc tables alike.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/asuser.h"
#include "tests/support/loopback.h"
#include "tests/web/web_run.h"

namespace installer {
namespace {

using testsupport::AsUser;
using testsupport::ReadLine;
using testsupport::WebRun;
using testsupport::WriteLine;

constexpr uid_t otherUid = 65534;
// How the server finds who connects. A kernel without a diagnostics handler for TCP answers ENOENT
// for every socket; asking about a protocol it has no handler for makes it do so for real.
struct Way {
  const char* name;
  const char* diagProtocol;  // "" for TCP's own
};

void PrintTo(const Way& way, std::ostream* os) { *os << way.name; }

class WebPeer : public testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    if (*GetParam().diagProtocol) return;
    if (std::string why = testsupport::DiagCannotAnswer(); !why.empty()) GTEST_SKIP() << why;
  }

  // The installer's run, set up for this way.
  void Prepare(WebRun& w) {
    if (*GetParam().diagProtocol) w.m.extraEnv["LUMO_TEST_PEER_DIAG_PROTOCOL"] = GetParam().diagProtocol;
  }
};

INSTANTIATE_TEST_SUITE_P(Ways, WebPeer,
                         testing::Values(Way{"sock_diag", ""}, Way{"proc_tables", "253"}),
                         [](const testing::TestParamInfo<Way>& info) { return std::string(info.param.name); });

const std::string options = "{\"cliSpec\":\"@lumo-erp/cli@latest\",\"noLaunch\":true,\"skipDocker\":false,\"yes\":false}\n";

// A loopback connection to port, made in the child; -1 on failure.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  return fd;
}

std::string request(const WebRun& w, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(w.port) + "\r\nAuthorization: Bearer " +
         w.token + "\r\n\r\n";
}

// The status line and body that an uid's request for /api/options with the token got, as that
// user saw them: "status 200", then the body; "status 0" when closed without a reply.
std::string optionsAs(uid_t uid, const WebRun& w, std::string* cannot) {
  AsUser client(uid, [&](int ctl) {
    testsupport::RawReply r = testsupport::RawRequest(w.port, "GET", "/api/options", {"Authorization: Bearer " + w.token});
    WriteLine(ctl, "status " + std::to_string(r.status));
    WriteLine(ctl, r.body.substr(0, r.body.find('\n')));
    return 0;
  });
  *cannot = client.cannot();
  if (!cannot->empty()) return "";
  std::optional<std::string> status = ReadLine(client.ctl()), body = ReadLine(client.ctl());
  EXPECT_EQ(client.Wait(), 0);
  return status.value_or("no status") + "\n" + body.value_or("no body") + "\n";
}

TEST_P(WebPeer, AnotherUsersConnectionsAreClosedUnreadAndTakeNoPlace) {
  WebRun w;
  Prepare(w);
  w.m.extraEnv["SUDO_UID"] = "";  // whatever the test runner was started with
  ASSERT_TRUE(w.Start({"--no-launch"})) << w.s->out();
  constexpr int count = 300;  // more than the server keeps open at once
  AsUser other(otherUid, [&](int ctl) {
    std::vector<int> conns;
    for (int i = 0; i < count; ++i) {
      int fd = connectTo(w.port);
      if (fd < 0) {
        WriteLine(ctl, std::string("connect: ") + std::strerror(errno));
        return 1;
      }
      conns.push_back(fd);
    }
    // The first asks with the run's token, the others say nothing.
    std::string req = request(w, "/api/options");
    // The server may have closed it already: what came back is checked below.
    (void)::send(conns[0], req.data(), req.size(), MSG_NOSIGNAL);
    WriteLine(ctl, "open");
    if (!ReadLine(ctl)) return 1;
    // Every connection must have been closed without a byte.
    int closed = 0, withBytes = 0, silent = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int fd : conns) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      struct pollfd p = {fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) != 1) {
        ++silent;
        continue;
      }
      char buf[256];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0)
        ++withBytes;
      else if (n == 0 || errno == ECONNRESET)
        ++closed;
    }
    WriteLine(ctl, "closed " + std::to_string(closed) + ", with bytes " + std::to_string(withBytes) + ", still open " +
                       std::to_string(silent));
    return 0;
  });
  if (!other.cannot().empty()) GTEST_SKIP() << other.cannot();
  ASSERT_EQ(ReadLine(other.ctl()), "open");
  // The server took all of them before this one: it is served at once.
  testsupport::RawReply mine = w.Get("/api/options");
  EXPECT_EQ(mine.status, 200);
  EXPECT_EQ(mine.body, options);
  WriteLine(other.ctl(), "check");
  EXPECT_EQ(ReadLine(other.ctl()), "closed " + std::to_string(count) + ", with bytes 0, still open 0");
  EXPECT_EQ(other.Wait(), 0);

  EXPECT_EQ(w.Post("/api/quit").status, 200);
  EXPECT_EQ(w.s->Wait(), 0);
}

TEST_P(WebPeer, AsRootThroughSudoTheSudoUserIsServedAndNoOtherUser) {
  struct {
    std::string sudoUid;
    uid_t client;
    std::string want;
  } cases[] = {
      {"65534", otherUid, "status 200\n" + options},
      {"65534", 65533, "status 0\n\n"},
      {"", otherUid, "status 0\n\n"},
      {"65534x", otherUid, "status 0\n\n"},
      {"+65534", otherUid, "status 0\n\n"},
      {"-1", otherUid, "status 0\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("SUDO_UID=" + c.sudoUid + ", client uid " + std::to_string(c.client));
    WebRun w;
    Prepare(w);
    w.m.extraEnv["SUDO_UID"] = c.sudoUid;
    ASSERT_TRUE(w.Start({"--no-launch"})) << w.s->out();
    std::string cannot;
    std::string got = optionsAs(c.client, w, &cannot);
    if (!cannot.empty()) GTEST_SKIP() << cannot;
    EXPECT_EQ(got, c.want);
    // The installing user is served all the same.
    EXPECT_EQ(w.Get("/api/options").body, options);
    EXPECT_EQ(w.Post("/api/quit").status, 200);
    EXPECT_EQ(w.s->Wait(), 0);
  }
}

}  // namespace
}  // namespace installer
