// The web mode's HTTP layer against hostile and unusual clients: bodies, big heads, pipelining,
// the token, the connection cap, time-outs and the end of the run.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "tests/web/web_run.h"

namespace installer {
namespace {

using testsupport::RawConn;
using testsupport::RawReply;
using testsupport::WebRun;

// A request head as a browser on this page would send it, with the token, plus `extra` lines.
std::string requestHead(const WebRun& w, const std::string& line, const std::vector<std::string>& extra = {}) {
  std::string h = line + "\r\nHost: 127.0.0.1:" + std::to_string(w.port) + "\r\nAuthorization: Bearer " + w.token + "\r\n";
  for (const auto& e : extra) h += e + "\r\n";
  return h + "\r\n";
}

std::string hexSize(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

const std::string options = "{\"cliSpec\":\"@lumo-erp/cli@latest\",\"noLaunch\":true,\"skipDocker\":false,\"yes\":false}\n";

TEST(WebHTTP, ARequestBodyIsNeverReadAsARequest) {
  WebRun w;
  w.m.FakeNpmInstallingCLI();
  ASSERT_TRUE(w.Start({"--no-launch"})) << w.s->out();
  const std::string smuggled = requestHead(w, "POST /api/install/cli HTTP/1.1");
  struct {
    std::string name, first, later;  // later: sent once the reply to `first` has arrived
  } cases[] = {
      {"body in the same write",
       requestHead(w, "GET /api/options HTTP/1.1", {"Content-Length: " + std::to_string(smuggled.size())}) + smuggled, ""},
      {"padding, then a request in the same write",
       requestHead(w, "POST /api/quit HTTP/1.1", {"Content-Length: 3"}) + "abc" + smuggled, ""},
      {"chunked body",
       requestHead(w, "GET /api/options HTTP/1.1", {"Transfer-Encoding: chunked"}) + hexSize(smuggled.size()) + "\r\n" +
           smuggled + "\r\n0\r\n\r\n",
       ""},
      {"other transfer coding", requestHead(w, "GET /api/options HTTP/1.1", {"Transfer-Encoding: gzip"}) + smuggled, ""},
      {"body in a later segment",
       requestHead(w, "GET /api/options HTTP/1.1", {"Content-Length: " + std::to_string(smuggled.size())}), smuggled},
  };
  for (const auto& c : cases) {
    RawConn conn(w.port);
    conn.Send(c.first);
    ASSERT_TRUE(conn.WaitFor("\n", 1, 60000)) << c.name;
    if (!c.later.empty()) conn.Send(c.later);
    EXPECT_TRUE(conn.WaitClosed()) << c.name;
    RawReply r = testsupport::ParseReply(conn.Received());
    EXPECT_EQ(r.status, 413) << c.name;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(r.body, "request bodies are not accepted\n") << c.name;
    EXPECT_EQ(r.header("connection"), "close") << c.name;
  }
  // An empty body is no body.
  RawConn empty(w.port);
  empty.Send(requestHead(w, "GET /api/options HTTP/1.1", {"Content-Length: 0", "Connection: close"}));
  EXPECT_TRUE(empty.WaitClosed());
  EXPECT_EQ(testsupport::ParseReply(empty.Received()).body, options);

  EXPECT_EQ(w.Get("/api/logs").body, "null\n");
  EXPECT_FALSE(testsupport::HasCall(w.m.bin(), "npm"));
  w.Post("/api/quit");
  EXPECT_EQ(w.s->Wait(), 0);
}

TEST(WebHTTP, AHeadOver16KiBIsRefusedWith431) {
  WebRun w;
  ASSERT_TRUE(w.Start({"--no-launch"})) << w.s->out();
  struct {
    size_t fillerLines;  // "a: b" lines of 6 bytes each
    int status;
  } cases[] = {{2600, 200}, {2800, 431}, {200000, 431}};
  for (const auto& c : cases) {
    std::vector<std::string> extra(c.fillerLines, "a: b");
    extra.push_back("Connection: close");
    RawConn conn(w.port);
    std::thread sender([&] { conn.Send(requestHead(w, "GET /api/options HTTP/1.1", extra)); });
    EXPECT_TRUE(conn.WaitClosed()) << c.fillerLines;
    sender.join();
    RawReply r = testsupport::ParseReply(conn.Received());
    EXPECT_EQ(r.status, c.status) << c.fillerLines;
    EXPECT_EQ(r.body, c.status == 200 ? options : "request headers too large\n") << c.fillerLines;
  }
  w.Post("/api/quit");
  EXPECT_EQ(w.s->Wait(), 0);
}

TEST(WebHTTP, PipelinedRequestsAreAnsweredInOrder) {
  WebRun w;
  ASSERT_TRUE(w.Start({"--no-launch"})) << w.s->out();
  RawConn conn(w.port);
  conn.Send(requestHead(w, "GET /api/options HTTP/1.1") + requestHead(w, "GET /api/nothing HTTP/1.1") +
            requestHead(w, "post /api/install/cli HTTP/1.1") +
            requestHead(w, "GET /api/steps HTTP/1.1", {"Connection: close"}));
  ASSERT_TRUE(conn.WaitClosed()) << conn.Received();
  const std::string& got = conn.Received();
  std::vector<std::string> inOrder = {"HTTP/1.1 200", options,           "HTTP/1.1 404", "404 page not found\n",
                                      "HTTP/1.1 405", "POST only\n",     "HTTP/1.1 200", "null\n"};
  size_t at = 0;
  for (const auto& part : inOrder) {
    size_t found = got.find(part, at);
    ASSERT_NE(found, std::string::npos) << "no " << part << " after " << at << " in\n" << got;
    at = found + part.size();
  }
  w.Post("/api/quit");
  EXPECT_EQ(w.s->Wait(), 0);
}

TEST(WebHTTP, AnHTTP10ClientGetsTheStreamUnchunked) {
  WebRun w;
  ASSERT_TRUE(w.Start({"--no-launch", "--skip-docker"})) << w.s->out();
  RawConn conn(w.port);
  conn.Send("GET " + w.events() + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(w.port) + "\r\n\r\n");
  ASSERT_TRUE(conn.WaitFor("data: connected\n\n")) << conn.Received();
  w.Post("/api/install/docker");
  ASSERT_TRUE(conn.WaitFor("data: step:Docker:skipped\n\n")) << conn.Received();
  RawReply r = testsupport::ParseReply(conn.Received());
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.has("transfer-encoding"));
  EXPECT_FALSE(r.has("content-length"));
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_EQ(r.body, "data: connected\n\ndata: step:Docker:skipped\n\n");
  conn.Close();
  w.Post("/api/quit");
  EXPECT_EQ(w.s->Wait(), 0);
}

TEST(WebHTTP, EveryAPIRouteNeedsTheToken) {
  WebRun w;
  w.m.FakeNpmInstallingCLI();
  w.m.bin().Add("lumo-erp");
  ASSERT_TRUE(w.Start({})) << w.s->out();
  const std::string t = w.token;
  ASSERT_EQ(t.size(), 22u);
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/status"},         {"GET", "/api/options"},    {"POST", "/api/install/node"},
      {"POST", "/api/install/docker"}, {"POST", "/api/install/cli"}, {"GET", "/api/steps"},
      {"GET", "/api/logs"},           {"GET", "/api/events"},     {"POST", "/api/launch"},
      {"POST", "/api/quit"},          {"GET", "/api/nothing"},
  };
  struct {
    std::string query;
    std::vector<std::string> headers;
  } wrong[] = {
      {"", {}},
      {"", {"Authorization: Bearer "}},
      {"", {"Authorization: Bearer " + t.substr(1)}},
      {"", {"Authorization: Bearer " + t + "x"}},
      {"", {"Authorization: Basic " + t}},
      {"", {"Authorization: " + t}},
      {"?token=", {}},
      {"?token=" + t.substr(0, 21), {}},
      {"?xtoken=" + t, {}},
      {"?token=" + t + "x", {"Authorization: Bearer wrong"}},
  };
  for (const auto& [method, path] : routes) {
    for (const auto& c : wrong) {
      RawReply r = testsupport::RawRequest(w.port, method, path + c.query, c.headers);
      EXPECT_EQ(r.status, 403) << method << " " << path << c.query << " " << (c.headers.empty() ? "" : c.headers[0]);
      EXPECT_EQ(r.body, "403 forbidden\n");
    }
  }
  EXPECT_FALSE(testsupport::HasCall(w.m.bin(), "npm"));
  EXPECT_FALSE(testsupport::HasCall(w.m.bin(), "lumo-erp"));

  // With the token in either place; the page's files need none.
  EXPECT_EQ(testsupport::RawRequest(w.port, "GET", "/api/options?token=" + t).status, 200);
  EXPECT_EQ(testsupport::RawRequest(w.port, "GET", "/api/options?a=1&token=" + t + "&token=").status, 200);
  EXPECT_EQ(testsupport::RawRequest(w.port, "GET", "/api/options", {"Authorization: Bearer " + t}).status, 200);
  EXPECT_EQ(testsupport::RawRequest(w.port, "GET", "/").status, 200);
  EXPECT_EQ(testsupport::RawRequest(w.port, "GET", "/?token=wrong").status, 200);
  // The caller check still stands behind the token.
  EXPECT_EQ(w.Get("/api/options", {"Origin: http://evil.example"}).status, 403);
  EXPECT_EQ(w.Get("/api/logs").body, "null\n");
  EXPECT_EQ(w.Post("/api/quit").status, 200);
  EXPECT_EQ(w.s->Wait(), 0);
}

TEST(WebHTTP, TokensDifferFromRunToRun) {
  WebRun a, b;
  ASSERT_TRUE(a.Start({"--no-launch"})) << a.s->out();
  ASSERT_TRUE(b.Start({"--no-launch"})) << b.s->out();
  EXPECT_NE(a.token, b.token);
  EXPECT_EQ(testsupport::RawRequest(a.port, "GET", "/api/options", {"Authorization: Bearer " + b.token}).status, 403);
  a.Post("/api/quit");
  b.Post("/api/quit");
  EXPECT_EQ(a.s->Wait(), 0);
  EXPECT_EQ(b.s->Wait(), 0);
}

TEST(WebHTTP, LaunchIsRefusedWhileAnInstallRuns) {
  WebRun w;
  std::string fifo = w.m.dir() + "/release";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  w.m.bin().Add("npm", "exec >/dev/null 2>&1\nread x < '" + fifo + "'\nexit 1");
  w.m.bin().Add("sudo", "exit 1");
  w.m.bin().Add("lumo-erp");
  ASSERT_TRUE(w.Start({})) << w.s->out();
  RawReply install;
  std::thread t([&] { install = w.Post("/api/install/cli"); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::HasCall(w.m.bin(), "npm"); }));
  RawReply launch = w.Post("/api/launch");
  EXPECT_EQ(launch.status, 409);
  EXPECT_EQ(launch.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(launch.body, "an install is still running\n");
  ASSERT_TRUE(testsupport::OpenGate(fifo)) << "the fake npm never read its gate: " << w.s->out();
  t.join();
  EXPECT_EQ(install.status, 200);
  EXPECT_NE(install.body.find("\"status\":\"fail\""), std::string::npos) << install.body;
  EXPECT_FALSE(testsupport::HasCall(w.m.bin(), "lumo-erp"));
  EXPECT_EQ(w.Post("/api/quit").status, 200);
  EXPECT_EQ(w.s->Wait(), 0);
  EXPECT_EQ(w.s->out().find("Launching"), std::string::npos) << w.s->out();
}

// Once a launch is accepted the run is ending: an install posted then (before the hand-over) must
// not start, or the CLI would replace the process in the middle of it.
TEST(WebHTTP, NoInstallStartsOnceALaunchIsAccepted) {
  for (bool noLaunch : {false, true}) {
    SCOPED_TRACE(noLaunch ? "--no-launch" : "launch");
    WebRun w;
    w.m.bin().Add("npm");
    w.m.bin().Add("lumo-erp");
    ASSERT_TRUE(w.Start(noLaunch ? std::vector<std::string>{"--no-launch"} : std::vector<std::string>{}))
        << w.s->out();
    RawReply launch = w.Post("/api/launch");
    ASSERT_EQ(launch.status, 200) << launch.body;
    // Refused, or not answered at all once the run has ended; never run.
    RawReply install = w.Post("/api/install/cli");
    if (install.status != 0) {
      EXPECT_EQ(install.status, 409);
      EXPECT_EQ(install.body, "a launch is in progress\n");
    }
    EXPECT_EQ(w.s->Wait(), 0);
    EXPECT_FALSE(testsupport::HasCall(w.m.bin(), "npm")) << w.s->out();
    EXPECT_EQ(w.s->out().find("Installing @lumo-erp/cli"), std::string::npos) << w.s->out();
  }
}

TEST(WebHTTP, NothingIsServedAfterQuit) {
  WebRun w;
  w.m.FakeNpmInstallingCLI();
  w.m.bin().Add("lumo-erp");
  ASSERT_TRUE(w.Start({})) << w.s->out();
  // An idle kept-open connection, and a stream that keeps the stop busy for its whole deadline.
  RawConn idle(w.port);
  idle.Send(requestHead(w, "GET /api/options HTTP/1.1"));
  ASSERT_TRUE(idle.WaitFor("\"yes\":false}\n"));
  testsupport::RawStream events(w.port, "GET", w.events());
  ASSERT_TRUE(events.WaitFor("data: connected\n\n"));
  size_t before = idle.Received().size();

  EXPECT_EQ(w.Post("/api/quit").body, "{\"status\":\"ok\"}\n");
  idle.Send(requestHead(w, "POST /api/launch HTTP/1.1"));
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_EQ(idle.Received().size(), before) << idle.Received();
  EXPECT_EQ(w.Post("/api/install/cli").status, 0);
  EXPECT_EQ(w.s->Wait(), 0);
  EXPECT_FALSE(testsupport::HasCall(w.m.bin(), "lumo-erp"));
  EXPECT_FALSE(testsupport::HasCall(w.m.bin(), "npm"));
}

TEST(WebHTTP, At256OpenConnectionsTheNextIsClosedAtOnce) {
  WebRun w;
  ASSERT_TRUE(w.Start({"--no-launch"})) << w.s->out();
  std::vector<std::unique_ptr<RawConn>> open;
  for (int i = 0; i < 256; ++i) {
    open.push_back(std::make_unique<RawConn>(w.port));
    open.back()->Send(requestHead(w, "GET /api/options HTTP/1.1"));
    ASSERT_TRUE(open.back()->WaitFor("\"yes\":false}\n")) << i;
  }
  RawConn over(w.port);
  over.Send(requestHead(w, "GET /api/options HTTP/1.1"));
  EXPECT_TRUE(over.WaitClosed());
  EXPECT_EQ(over.Received(), "");
  // A connection that goes makes room for a new one.
  open.front()->Close();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return w.Get("/api/options").status == 200; }));
  // The open ones are still served.
  open.back()->Send(requestHead(w, "GET /api/steps HTTP/1.1"));
  EXPECT_TRUE(open.back()->WaitFor("null\n"));
  open.clear();
  w.Post("/api/quit");
  EXPECT_EQ(w.s->Wait(), 0);
}

TEST(WebHTTP, AHeadThatDoesNotArriveWithin10SecondsIsCut) {
  WebRun w;
  ASSERT_TRUE(w.Start({"--no-launch"})) << w.s->out();
  RawConn slow(w.port);
  auto start = std::chrono::steady_clock::now();
  slow.Send("GET /api/options HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(w.port) + "\r\n");
  EXPECT_TRUE(slow.WaitClosed(60000));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(9900));
  EXPECT_EQ(slow.Received(), "");
  w.Post("/api/quit");
  EXPECT_EQ(w.s->Wait(), 0);
}

TEST(WebHTTP, CtrlCEndsTheRunWithTheSignalsStatus) {
  // As a terminal's foreground job has it, whatever the test runner was started with.
  ::signal(SIGINT, SIG_DFL);
  WebRun w;
  ASSERT_TRUE(w.Start({"--no-launch"})) << w.s->out();
  RawConn idle(w.port);
  idle.Send(requestHead(w, "GET /api/options HTTP/1.1"));
  ASSERT_TRUE(idle.WaitFor("\"yes\":false}\n"));
  w.s->Signal(SIGINT);
  EXPECT_EQ(w.s->Wait(), 130);
}

}  // namespace
}  // namespace installer
