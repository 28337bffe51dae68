// The event stream and the stop, with the server and its hub in the test process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "installer/gui_server_http.h"
#include <arpa/inet.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "installer/gui_server.h"
#include "tests/support/ptyrun.h"
#include "tests/support/rawhttp.h"
#include "tests/support/support.h"
#include "tests/web/web_run.h"

namespace installer {
namespace {

using testsupport::RawStream;

// A running server in this process; the URL openers on PATH are fakes like everywhere.
struct LocalServer {
  LocalServer() {
    bin.Add("xdg-open");
    bin.Add("open");
    preparedServer p = prepareWebServer(Options{});
    if (p.err) throw std::runtime_error(p.err->text);
    hub = p.hub;
    serveWebServer(*hub);
  }
  // Waits until no request is in progress (a stream's end is seen that way).
  void waitIdle() {
    std::unique_lock<std::mutex> lk(hub->busyMu);
    hub->busyCv.wait(lk, [&] { return hub->inProgress == 0; });
  }
  // An API target with the run's token in its query.
  std::string api(const std::string& path) const { return path + "?token=" + hub->token; }
  testsupport::FakeBin bin{false};
  guiHub* hub = nullptr;
};

long maxOf(const char* path) {
  std::string s = testsupport::ReadFile(path);
  size_t last = s.find_last_of("0123456789");
  size_t first = s.find_last_not_of("0123456789", last);
  return std::stol(s.substr(first + 1, last - first));
}

TEST(EventStream, AStalledClientLosesLinesAnotherLosesNone) {
  LocalServer srv;
  const std::string greeting = "data: connected\n\n";
  RawStream reader(srv.hub->port, "GET", srv.api("/api/events"));
  RawStream stalled(srv.hub->port, "GET", srv.api("/api/events"), 4096);
  ASSERT_TRUE(reader.WaitFor(greeting));
  ASSERT_TRUE(stalled.WaitFor(greeting));

  // More lines than the socket buffers and the queue can hold for a client that reads nothing.
  const size_t lineSize = 64 * 1024;
  // The server's send buffer grows to at most tcp_wmem's maximum; the client's is fixed small.
  long buffered = maxOf("/proc/sys/net/ipv4/tcp_wmem") + 64 * 1024;
  const int lines = static_cast<int>(buffered / static_cast<long>(lineSize)) + static_cast<int>(subscriberRoom) + 16;
  auto lineOf = [&](int i) {
    std::string tag = "line-" + std::to_string(i) + ":";
    return tag + std::string(lineSize - tag.size(), 'x');
  };
  for (int i = 0; i < lines; ++i) {
    size_t before = reader.Body().size();
    srv.hub->log(lineOf(i));
    // Paced: the reading client has the whole line before the next one goes out.
    ASSERT_TRUE(reader.WaitFor("x\n\n", before + lineSize));
  }

  // The stalled client reads again; it carries on with later lines.
  std::string later = "after-the-stall";
  ASSERT_TRUE(srv.hub->subscriberCount() == 2);
  bool seen = false;
  for (int k = 0; k < 1000 && !seen; ++k) {
    std::string probe = later + "-" + std::to_string(k);
    size_t before = reader.Body().size();
    srv.hub->broadcast(probe);
    ASSERT_TRUE(reader.WaitFor("data: " + probe + "\n\n", before));
    seen = stalled.WaitFor("data: " + later, 0, 1000);
  }
  ASSERT_TRUE(seen);

  std::string expectReader = greeting;
  for (int i = 0; i < lines; ++i) expectReader += "data: " + lineOf(i) + "\n\n";
  EXPECT_EQ(reader.Body().substr(0, expectReader.size()), expectReader);

  // The stalled one got a part of the lines, in order, and lost the rest.
  const std::string& got = stalled.Body();
  int received = 0, last = -1;
  for (size_t at = got.find("data: line-"); at != std::string::npos; at = got.find("data: line-", at + 1)) {
    int i = std::stoi(got.substr(at + 11));
    EXPECT_GT(i, last);
    last = i;
    ++received;
  }
  EXPECT_GT(received, 0);
  EXPECT_LT(received, lines);
  std::lock_guard<std::mutex> lk(srv.hub->mu);
  EXPECT_EQ(srv.hub->logs.size(), static_cast<size_t>(lines));  // the history lost nothing
}

// A stream whose write cannot complete for 60 s is closed; one that is read stays, however long
// it goes without a line.
TEST(EventStream, AClientThatTakesNoFrameFor60SecondsIsCut) {
  LocalServer srv;
  RawStream stalled(srv.hub->port, "GET", srv.api("/api/events"), 4096);
  ASSERT_TRUE(stalled.WaitFor("data: connected\n\n"));
  std::shared_ptr<subscriber> queue;
  {
    std::lock_guard<std::mutex> lk(srv.hub->subMu);
    ASSERT_EQ(srv.hub->subs.size(), 1u);
    queue = *srv.hub->subs.begin();
  }
  auto queued = [&] {
    std::lock_guard<std::mutex> lk(queue->mu);
    return queue->lines.size();
  };
  // Lines while the queue has room, until the stalled client's socket takes no more: its write
  // then cannot complete, and the queue stays full.
  auto lastLine = std::chrono::steady_clock::now();
  for (int sent = 0;; ++sent) {
    ASSERT_LT(sent, 100000) << "the stalled client's socket never filled";
    if (!testsupport::WaitUntil([&] { return queued() < subscriberRoom; }, 5000)) break;
    srv.hub->broadcast(std::string(64 * 1024, 'x'));
    lastLine = std::chrono::steady_clock::now();
  }
  RawStream reader(srv.hub->port, "GET", srv.api("/api/events"));
  ASSERT_TRUE(reader.WaitFor("data: connected\n\n"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return srv.hub->subscriberCount() == 1; }, 80000));
  EXPECT_GE(std::chrono::steady_clock::now() - lastLine, std::chrono::seconds(55));
  // The reader had no line for as long, but nothing it had to take waited: it is still served.
  size_t before = reader.Body().size();
  srv.hub->broadcast("still here");
  EXPECT_TRUE(reader.WaitFor("data: still here\n\n", before));
}

TEST(EventStream, TheSubscriberGoesWhenTheClientCloses) {
  LocalServer srv;
  {
    RawStream s(srv.hub->port, "GET", srv.api("/api/events"));
    ASSERT_TRUE(s.WaitFor("data: connected\n\n"));
    EXPECT_EQ(srv.hub->subscriberCount(), 1u);
  }  // closed without a byte sent
  srv.waitIdle();
  EXPECT_EQ(srv.hub->subscriberCount(), 0u);
  srv.hub->log("only recorded");
  srv.hub->addStep(Step{"Node.js", "installed", "v20", ""});
  std::lock_guard<std::mutex> lk(srv.hub->mu);
  EXPECT_EQ(srv.hub->logs, std::vector<std::string>{"only recorded"});  // the step line is not a log line
  EXPECT_EQ(srv.hub->steps.size(), 1u);
}

TEST(EventStream, ALineBreakInALineCannotAddFields) {
  LocalServer srv;
  RawStream s(srv.hub->port, "GET", srv.api("/api/events"));
  ASSERT_TRUE(s.WaitFor("data: connected\n\n"));
  srv.hub->log("Installing @lumo-erp/cli@1.0\r\nretry: 1\revent: x\n\ndata: y…");
  srv.hub->log("next");
  ASSERT_TRUE(s.WaitFor("data: next\n\n"));
  EXPECT_EQ(s.Body(),
            "data: connected\n\n"
            "data: Installing @lumo-erp/cli@1.0\ndata: retry: 1\ndata: event: x\ndata: \ndata: data: y…\n\n"
            "data: next\n\n");
}

// The server's own end of each accepted connection, found among this process's descriptors.
std::vector<int> acceptedSockets(int port) {
  std::vector<int> out;
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_in local{}, peer{};
    socklen_t n = sizeof local, m = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0 || local.sin_family != AF_INET) continue;
    if (ntohs(local.sin_port) == port && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &m) == 0)
      out.push_back(fd);
  }
  return out;
}

TEST(Listener, RepliesGoOutWithoutDelayAndQuickConnectsQueue) {
  LocalServer srv;
  RawStream a(srv.hub->port, "GET", srv.api("/api/options"));
  RawStream b(srv.hub->port, "GET", srv.api("/api/events"));
  ASSERT_TRUE(a.WaitFor("\"yes\":false}\n"));
  ASSERT_TRUE(b.WaitFor("data: connected\n\n"));
  std::vector<int> fds = acceptedSockets(srv.hub->port);
  ASSERT_EQ(fds.size(), 2u);
  for (int fd : fds) {
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_EQ(on, 1) << fd;
  }
  // The listen queue's length, as the kernel reports it for a listening socket (its Send-Q).
  std::string cmd = "ss -ltnH 'sport = :" + std::to_string(srv.hub->port) + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[512] = {0};
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr) << cmd;
  ::pclose(p);
  char state[32];
  long recvQ = 0, backlog = 0;
  ASSERT_EQ(std::sscanf(line, "%31s %ld %ld", state, &recvQ, &backlog), 3) << line;
  EXPECT_GE(backlog, 128) << line;
}

TEST(Stop, WithoutBusyConnectionsItEndsAtOnce) {
  LocalServer srv;
  // An idle keep-alive connection does not hold the stop.
  RawStream idle(srv.hub->port, "GET", srv.api("/api/options"));
  ASSERT_TRUE(idle.WaitFor("\"yes\":false}\n"));
  srv.waitIdle();
  stopWebServer(*srv.hub, std::chrono::hours(1));  // would hang the test if it waited
  {
    std::lock_guard<std::mutex> lk(srv.hub->busyMu);
    EXPECT_TRUE(srv.hub->acceptEnded);
  }
  // The idle connection was closed, and nobody is let in any more.
  EXPECT_TRUE(idle.WaitClosed(60000));
  EXPECT_EQ(testsupport::RawRequest(srv.hub->port, "GET", srv.api("/api/options")).status, 0);
}

TEST(Stop, AnOpenStreamOutlivesTheStop) {
  LocalServer srv;
  RawStream s(srv.hub->port, "GET", srv.api("/api/events"));
  ASSERT_TRUE(s.WaitFor("data: connected\n\n"));
  stopWebServer(*srv.hub, std::chrono::milliseconds(200));
  {
    std::lock_guard<std::mutex> lk(srv.hub->busyMu);
    EXPECT_EQ(srv.hub->inProgress, 1);
  }
  srv.hub->broadcast("still here");
  EXPECT_TRUE(s.WaitFor("data: still here\n\n"));
}

TEST(Listener, NoOtherSocketMayShareItsPort) {
  LocalServer srv;
  struct {
    int option;
    const char* name;
  } cases[] = {{SO_REUSEPORT, "SO_REUSEPORT"}, {SO_REUSEADDR, "SO_REUSEADDR"}};
  for (const auto& c : cases) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int yes = 1;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, c.option, &yes, sizeof(yes)), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(srv.hub->port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    int e = errno;
    ::close(fd);
    EXPECT_EQ(rc, -1) << c.name;
    EXPECT_EQ(e, EADDRINUSE) << c.name;
  }
}

TEST(RunWebGUI, AFailureToListenIsReturnedBeforeAnythingIsPrinted) {
  testsupport::FakeBin bin;
  bin.Add("xdg-open");
  bin.Add("open");
  auto r = testsupport::RunPiped([] {
    auto lowestFree = [] {
      int fd = ::dup(0);
      ::close(fd);
      return fd;
    };
    // The sanitizer's first type check of each kind opens a pipe; the error's kind is checked
    // here, while descriptors are still free.
    volatile int emfile = EMFILE;  // not folded away at compile time
    (void)boost::system::error_code(emfile, boost::system::system_category()).message();
    // Room for the server's event loop, and none for its listener.
    int free = lowestFree();
    int loopFds = 0;
    {
      boost::asio::io_context loop;
      boost::asio::ip::tcp::acceptor unopened(loop);  // the socket service's type checks too
      boost::asio::steady_timer timer(loop);           // and the timer service's
      loopFds = lowestFree() - free;
    }
    struct rlimit lim = {static_cast<rlim_t>(free + loopFds), static_cast<rlim_t>(free + loopFds)};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return std::string("setrlimit failed");
    auto err = RunWebGUI(Options{});
    return err ? err->text : std::string("no error");
  });
  EXPECT_EQ(r.report, "listen tcp 127.0.0.1:0: Too many open files");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(bin.Calls().empty());
}

}  // namespace
}  // namespace installer
