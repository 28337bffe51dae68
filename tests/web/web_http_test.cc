// The web mode's HTTP layer against hostile and unusual clients: bodies, big heads, pipelining,
// the token, the connection cap, time-outs and the end of the run.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "installer/web_content.h"
#include "tests/web/web_run.h"

namespace installer {
namespace {

using testsupport::RawConn;
using testsupport::RawReply;
using testsupport::WebRun;

// A request head as a browser on this page would send it, with the token, plus `extra` lines.
std::string requestHead(const WebRun& w, const std::string& line, const std::vector<std::string>& extra = {}) {
  // Builds the head as a browser on the page would send it: the request line, a Host of the
  // loopback address and the run's port, the bearer token, then each `extra` line with its own
  // CRLF; for example `requestHead(w, "GET / HTTP/1.1")` gives the request line, Host,
  // Authorization and an empty line.
  std::string h = line + "\r\nHost: 127.0.0.1:" + std::to_string(w.port) + "\r\nAuthorization: Bearer " + w.token + "\r\n";
  for (const auto& e : extra) h += e + "\r\n";
  // The final empty line ends the head; without it the server keeps waiting for more header lines
  // and cuts the connection after its 10-second head deadline.
  return h + "\r\n";
}

// Chunk-size lines in chunked transfer coding are hexadecimal: `%zx` prints a `size_t` in
// lower-case hex with no prefix, so 255 gives "ff" and 16 gives "10".
std::string hexSize(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

// The exact `/api/options` body of a run started with `--no-launch` and without `--skip-docker`,
// trailing newline included; tests compare reply bodies with it to show that an ordinary GET was
// answered.
const std::string options = "{\"cliSpec\":\"@lumo-erp/cli@latest\",\"noLaunch\":true,\"skipDocker\":false,\"yes\":false}\n";

TEST(WebHTTP, ARequestBodyIsNeverReadAsARequest) {
  WebRun w;
  w.m.FakeNpmInstallingCLI();
  ASSERT_TRUE(w.Start({"--no-launch"})) << w.s->out();
  // A POST that would start the CLI install; it is only ever sent as body bytes.
  const std::string smuggled = requestHead(w, "POST /api/install/cli HTTP/1.1");
  struct {
    // `first` is sent at once; `later`, when not empty, goes in a separate write.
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
  // Each case uses a fresh connection, because the server closes the connection after every 413.
  for (const auto& c : cases) {
    RawConn conn(w.port);
    conn.Send(c.first);
    // Waits up to a minute for the start of the reply, so that in the last case the body arrives
    // only after the server has already answered the head.
    ASSERT_TRUE(conn.WaitFor("\n", 1, 60000)) << c.name;
    if (!c.later.empty()) conn.Send(c.later);
    // The server must end the connection itself; a 413 never leaves the connection open for a
    // further request.
    EXPECT_TRUE(conn.WaitClosed()) << c.name;
    RawReply r = testsupport::ParseReply(conn.Received());
    EXPECT_EQ(r.status, 413) << c.name;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(r.body, "request bodies are not accepted\n") << c.name;
    EXPECT_EQ(r.header("connection"), "close") << c.name;
  }
  // An empty body is no body.
  RawConn empty(w.port);
  // `Content-Length: 0` is taken as no body at all, so this is an ordinary GET; `Connection:
  // close` lets `WaitClosed` return once the reply is sent.
  empty.Send(requestHead(w, "GET /api/options HTTP/1.1", {"Content-Length: 0", "Connection: close"}));
  EXPECT_TRUE(empty.WaitClosed());
  EXPECT_EQ(testsupport::ParseReply(empty.Received()).body, options);

  // A `null` log means nothing was ever logged, so no install was started by any of the smuggled
  // bytes.
  EXPECT_EQ(w.Get("/api/logs").body, "null\n");
  EXPECT_FALSE(testsupport::HasCall(w.m.bin(), "npm"));
  // The quit ends the run, and `Wait` returns its exit status, which must be zero.
  w.Post("/api/quit");
  EXPECT_EQ(w.s->Wait(), 0);
}

TEST(WebHTTP, AnyBodyLengthGets413AndAMalformedOne400) {
  WebRun w;
  ASSERT_TRUE(w.Start({"--no-launch"})) << w.s->out();
  // Any well-formed positive length is refused with 413, even values past the 64-bit maximum
  // (18446744073709551615 and one more), so overflow is not a parse error. Non-decimal text, a
  // sign, a fraction, hex, or two Content-Length lines give 400.
  struct {
    std::vector<std::string> lengths;
    int status;
  } cases[] = {
      {{"1"}, 413},
      {{"2097152"}, 413},
      {{"1000000000000000000"}, 413},
      {{"18446744073709551615"}, 413},
      {{"18446744073709551616"}, 413},
      {{"99999999999999999999999999999999"}, 413},
      {{"abc"}, 400},
      {{"-1"}, 400},
      {{"1.5"}, 400},
      {{"0x10"}, 400},
      {{"1", "2"}, 400},
  };
  for (const auto& c : cases) {
    std::vector<std::string> extra;
    // Each length becomes its own Content-Length line, so the last case sends two conflicting
    // headers.
    for (const auto& l : c.lengths) extra.push_back("Content-Length: " + l);
    RawConn conn(w.port);
    // A single "x" follows the head, so there is real body data after every head.
    conn.Send(requestHead(w, "GET /api/options HTTP/1.1", extra) + "x");
    // The first length labels the case in failure messages.
    EXPECT_TRUE(conn.WaitClosed()) << c.lengths[0];
    RawReply r = testsupport::ParseReply(conn.Received());
    EXPECT_EQ(r.status, c.status) << c.lengths[0];
    EXPECT_EQ(r.body, c.status == 413 ? "request bodies are not accepted\n" : "bad request\n") << c.lengths[0];
    EXPECT_EQ(r.header("connection"), "close") << c.lengths[0];
  }
  w.Post("/api/quit");
  EXPECT_EQ(w.s->Wait(), 0);
}

// A HEAD is answered with the head of the GET reply and nothing after it, on every route, and
// the connection goes on to the next request.
TEST(WebHTTP, HeadGetsTheHeadOfTheGetReplyAndNoBody) {
  WebRun w;
  ASSERT_TRUE(w.Start({"--no-launch"})) << w.s->out();
  std::string script;
  // Finds the path of the embedded script; if there are several `.js` files, the last one wins.
  for (const webFile& f : webContent())
    if (f.path.size() > 3 && f.path.substr(f.path.size() - 3) == ".js") script = "/" + std::string(f.path);
  ASSERT_FALSE(script.empty());
  // Follow-up request pipelined after each HEAD. Its `Connection: close` makes the server close
  // after answering it, so `WaitClosed` returns.
  const std::string next = requestHead(w, "GET /api/options HTTP/1.1", {"Connection: close"});
  // Covers the page, its script, the API reads, an unknown route (404), an install route asked for
  // with the wrong method, and the never-ending events stream.
  for (const std::string& path : {std::string("/"), script, std::string("/api/options"), std::string("/api/status"),
                                 std::string("/api/nothing"), std::string("/api/install/node"), w.events()}) {
    RawReply get;
    // The stream never ends, so its head is taken from an open `RawStream` once the greeting has
    // arrived, not from a complete reply.
    if (path == w.events()) {
      testsupport::RawStream s(w.port, "GET", path);
      ASSERT_TRUE(s.WaitFor("data: connected\n\n"));
      get = s.Head();
    } else {
      get = w.Get(path);
      get.headers.erase("connection");  // asked for by the client
    }
    RawConn conn(w.port);
    // The HEAD and the next request go out in one write, so any body bytes after the HEAD's head
    // would show up before the next status line.
    conn.Send(requestHead(w, "HEAD " + path + " HTTP/1.1") + next);
    EXPECT_TRUE(conn.WaitClosed()) << path;
    const std::string& got = conn.Received();
    // The first empty line ends the HEAD reply's head; whatever follows must belong to the next
    // reply.
    size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << path << ": " << got;
    RawReply head = testsupport::ParseReply(got.substr(0, end + 4));
    EXPECT_EQ(head.status, get.status) << path;
    EXPECT_EQ(head.headers, get.headers) << path;
    // Straight after the head comes the next request's reply.
    EXPECT_EQ(got.compare(end + 4, 9, "HTTP/1.1 "), 0) << path << ": " << got;
    EXPECT_EQ(testsupport::ParseReply(got.substr(end + 4)).body, options) << path;
    // Only the page's files say that no request they make may carry the address on.
    bool page = path == "/" || path == script;
    // `header` returns "" for an absent header, so API and error replies must carry no
    // Referrer-Policy at all.
    EXPECT_EQ(get.header("referrer-policy"), page ? "no-referrer" : "") << path;
  }
  EXPECT_EQ(w.Get("/api/logs").body, "null\n");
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
    // Sends from another thread so the main thread can read the reply meanwhile. With 1.2 MB the
    // server may answer 431 and close before taking everything, and a blocking send on the main
    // thread would then never reach `WaitClosed`.
    std::thread sender([&] { conn.Send(requestHead(w, "GET /api/options HTTP/1.1", extra)); });
    EXPECT_TRUE(conn.WaitClosed()) << c.fillerLines;
    // Joined only after the close, when the send has either finished or failed.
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
  // The lower-case "post" is not POST, so the install route answers 405 and runs nothing. Only the
  // last request asks for close, so all four share one connection.
  conn.Send(requestHead(w, "GET /api/options HTTP/1.1") + requestHead(w, "GET /api/nothing HTTP/1.1") +
            requestHead(w, "post /api/install/cli HTTP/1.1") +
            requestHead(w, "GET /api/steps HTTP/1.1", {"Connection: close"}));
  ASSERT_TRUE(conn.WaitClosed()) << conn.Received();
  const std::string& got = conn.Received();
  // Pairs of status line and body, expected in the order the requests were sent.
  std::vector<std::string> inOrder = {"HTTP/1.1 200", options,           "HTTP/1.1 404", "404 page not found\n",
                                      "HTTP/1.1 405", "POST only\n",     "HTTP/1.1 200", "null\n"};
  size_t at = 0;
  for (const auto& part : inOrder) {
    // Each search starts just past the previous match, so a reply out of order is not found.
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
  // An HTTP/1.0 request cannot use chunked coding, so the stream can only be delimited by closing
  // the connection.
  conn.Send("GET " + w.events() + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(w.port) + "\r\n\r\n");
  ASSERT_TRUE(conn.WaitFor("data: connected\n\n")) << conn.Received();
  // With `--skip-docker` this records a skipped step, which is sent to the open stream.
  w.Post("/api/install/docker");
  ASSERT_TRUE(conn.WaitFor("data: step:Docker:skipped\n\n")) << conn.Received();
  // The connection is still open, so the parsed body is everything streamed so far.
  RawReply r = testsupport::ParseReply(conn.Received());
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.has("transfer-encoding"));
  EXPECT_FALSE(r.has("content-length"));
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_EQ(r.body, "data: connected\n\ndata: step:Docker:skipped\n\n");
  // Closes the stream before quitting; an open stream would otherwise hold the stop for its
  // deadline, as `AnOpenStreamHoldsTheStopForItsDeadline` shows.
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
  // The wrong cases below depend on this length: `substr(0, 21)` is every character but the last,
  // and `substr(1)` drops the first.
  ASSERT_EQ(t.size(), 22u);
  // Even the unknown `/api/nothing` must answer 403 rather than 404, so the token is checked
  // before routing and before the method rules.
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/status"},         {"GET", "/api/options"},    {"POST", "/api/install/node"},
      {"POST", "/api/install/docker"}, {"POST", "/api/install/cli"}, {"GET", "/api/steps"},
      {"GET", "/api/logs"},           {"GET", "/api/events"},     {"POST", "/api/launch"},
      {"POST", "/api/quit"},          {"GET", "/api/nothing"},
  };
  // The cases are: no token; an empty bearer; one character short; one character extra; the Basic
  // scheme; no scheme; an empty query token; a 21-character prefix; the wrong parameter name; and
  // a spoiled query token together with a wrong header.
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
  // Refused requests ran neither npm nor the CLI.
  EXPECT_FALSE(testsupport::HasCall(w.m.bin(), "npm"));
  EXPECT_FALSE(testsupport::HasCall(w.m.bin(), "lumo-erp"));

  // With the token in either place; the page's files need none.
  EXPECT_EQ(testsupport::RawRequest(w.port, "GET", "/api/options?token=" + t).status, 200);
  // A valid `token` among other parameters is accepted, even with a later empty `token=`.
  EXPECT_EQ(testsupport::RawRequest(w.port, "GET", "/api/options?a=1&token=" + t + "&token=").status, 200);
  EXPECT_EQ(testsupport::RawRequest(w.port, "GET", "/api/options", {"Authorization: Bearer " + t}).status, 200);
  EXPECT_EQ(testsupport::RawRequest(w.port, "GET", "/").status, 200);
  // The page's files ignore the token, even a wrong one.
  EXPECT_EQ(testsupport::RawRequest(w.port, "GET", "/?token=wrong").status, 200);
  // The caller check still stands behind the token.
  EXPECT_EQ(w.Get("/api/options", {"Origin: http://evil.example"}).status, 403);
  EXPECT_EQ(w.Get("/api/logs").body, "null\n");
  EXPECT_EQ(w.Post("/api/quit").status, 200);
  EXPECT_EQ(w.s->Wait(), 0);
}

TEST(WebHTTP, TokensDifferFromRunToRun) {
  // Two runs at once, so each one's token is checked against a live rival.
  WebRun a, b;
  ASSERT_TRUE(a.Start({"--no-launch"})) << a.s->out();
  ASSERT_TRUE(b.Start({"--no-launch"})) << b.s->out();
  EXPECT_NE(a.token, b.token);
  // One run's token opens nothing on another run.
  EXPECT_EQ(testsupport::RawRequest(a.port, "GET", "/api/options", {"Authorization: Bearer " + b.token}).status, 403);
  a.Post("/api/quit");
  b.Post("/api/quit");
  EXPECT_EQ(a.s->Wait(), 0);
  EXPECT_EQ(b.s->Wait(), 0);
}

TEST(WebHTTP, LaunchIsRefusedWhileAnInstallRuns) {
  WebRun w;
  // The fake npm blocks on the returned gate and then fails, which keeps the install running for
  // as long as the test needs.
  std::string fifo = testsupport::GatedFailingNpm(w.m);
  w.m.bin().Add("lumo-erp");
  ASSERT_TRUE(w.Start({})) << w.s->out();
  RawReply install;
  // On a thread, because the install request is answered only when the install ends.
  std::thread t([&] { install = w.Post("/api/install/cli"); });
  // Once npm has been called, the install is surely running.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::HasCall(w.m.bin(), "npm"); }));
  RawReply launch = w.Post("/api/launch");
  EXPECT_EQ(launch.status, 409);
  EXPECT_EQ(launch.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(launch.body, "an install is still running\n");
  // Releases npm; the install then finishes with a failure.
  ASSERT_TRUE(testsupport::OpenGate(fifo)) << "the fake npm never read its gate: " << w.s->out();
  t.join();
  EXPECT_EQ(install.status, 200);
  EXPECT_NE(install.body.find("\"status\":\"fail\""), std::string::npos) << install.body;
  // The refused launch never ran the CLI.
  EXPECT_FALSE(testsupport::HasCall(w.m.bin(), "lumo-erp"));
  EXPECT_EQ(w.Post("/api/quit").status, 200);
  EXPECT_EQ(w.s->Wait(), 0);
  EXPECT_EQ(w.s->out().find("Launching"), std::string::npos) << w.s->out();
}

// Once a launch is accepted the run is ending: an install posted then (before the hand-over) must
// not start, or the CLI would replace the process in the middle of it.
TEST(WebHTTP, NoInstallStartsOnceALaunchIsAccepted) {
  // Once with launching enabled and once with `--no-launch`, where the accepted launch reply is
  // "skipped".
  for (bool noLaunch : {false, true}) {
    SCOPED_TRACE(noLaunch ? "--no-launch" : "launch");
    WebRun w;
    // With npm and the CLI both present, an install could really run if it were let through.
    w.m.bin().Add("npm");
    w.m.bin().Add("lumo-erp");
    ASSERT_TRUE(w.Start(noLaunch ? std::vector<std::string>{"--no-launch"} : std::vector<std::string>{}))
        << w.s->out();
    RawReply launch = w.Post("/api/launch");
    ASSERT_EQ(launch.status, 200) << launch.body;
    // Refused, or not answered at all once the run has ended; never run.
    RawReply install = w.Post("/api/install/cli");
    // A status of 0 means no reply arrived, because the run had already ended; any reply that does
    // arrive must be the refusal.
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
  // The open stream keeps the stop busy for its deadline, so the server process is still alive
  // when the idle connection sends after the quit.
  testsupport::RawStream events(w.port, "GET", w.events());
  ASSERT_TRUE(events.WaitFor("data: connected\n\n"));
  // Bytes received so far; any reply to the later launch would add to them.
  size_t before = idle.Received().size();

  EXPECT_EQ(w.Post("/api/quit").body, "{\"status\":\"ok\"}\n");
  // A launch on the already open connection after the quit must get no answer and must not run.
  idle.Send(requestHead(w, "POST /api/launch HTTP/1.1"));
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_EQ(idle.Received().size(), before) << idle.Received();
  // A new connection gets no reply at all, which shows up as status 0.
  EXPECT_EQ(w.Post("/api/install/cli").status, 0);
  EXPECT_EQ(w.s->Wait(), 0);
  EXPECT_FALSE(testsupport::HasCall(w.m.bin(), "lumo-erp"));
  EXPECT_FALSE(testsupport::HasCall(w.m.bin(), "npm"));
}

// A full cap must not lock the user out: a newcomer is served at once, in the place of the
// connection that has waited longest for a request; streams and requests in progress stay.
TEST(WebHTTP, AtTheCapTheLongestWaitingConnectionMakesRoom) {
  for (bool fetched : {false, true}) {
    // Silent fillers never send anything; fetched fillers finish a page request without the token
    // and then idle on keep-alive, so both kinds are waiting for a request.
    SCOPED_TRACE(fetched ? "each filler fetched the page without the token" : "silent fillers");
    WebRun w;
    // Keeps the install request in progress, so it must survive the eviction of waiting
    // connections.
    std::string fifo = testsupport::GatedFailingNpm(w.m);
    ASSERT_TRUE(w.Start({"--no-launch"})) << w.s->out();
    testsupport::RawStream events(w.port, "GET", w.events());
    ASSERT_TRUE(events.WaitFor("data: connected\n\n"));
    // Atomic, because the install thread writes it while `WaitUntil` reads it.
    std::atomic<int> installStatus{0};
    std::thread installing([&] { installStatus = w.Post("/api/install/cli").status; });
    // However the test ends, the install is let go and its thread joined.
    struct release {
      std::thread& t;
      std::string gate;
      ~release() {
        testsupport::OpenGate(gate, 10000);
        t.join();
      }
    } releaseOnExit{installing, fifo};
    // The install is under way before the fillers arrive.
    ASSERT_TRUE(events.WaitFor("data: Installing @lumo-erp/cli@latest…\n\n"));

    std::vector<std::unique_ptr<RawConn>> fillers;
    // Together with the stream and the install request, 254 fillers make 256 open connections.
    for (int i = 0; i < 254; ++i) {
      fillers.push_back(std::make_unique<RawConn>(w.port));
      if (!fetched) continue;
      fillers.back()->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(w.port) + "\r\n\r\n");
      ASSERT_TRUE(fillers.back()->WaitFor("</html>")) << i << ": " << fillers.back()->Received();
    }
    // Each newcomer is answered well within the 10 s a silent head may take.
    for (int i = 0; i < 4; ++i) {
      RawConn user(w.port);
      user.Send(requestHead(w, "GET /api/options HTTP/1.1", {"Connection: close"}));
      // Five seconds is well short of the 10-second head deadline, so the answer cannot come from
      // a filler timing out.
      ASSERT_TRUE(user.WaitFor("\"yes\":false}\n", 1, 5000)) << i << ": " << user.Received();
    }
    // The first newcomer took the oldest filler's place; later ones may take a newcomer's that is
    // closing. The newest filler is still there.
    EXPECT_TRUE(fillers.front()->WaitClosed(5000));
    // The newest filler was not the one chosen; a 200 ms wait is enough to see that it was not
    // closed.
    EXPECT_FALSE(fillers.back()->WaitClosed(200));

    ASSERT_TRUE(testsupport::OpenGate(fifo)) << "the fake npm never read its gate: " << w.s->out();
    EXPECT_TRUE(events.WaitFor("data: step:@lumo-erp/cli:fail\n\n")) << events.Body();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return installStatus == 200; })) << installStatus;
    // Closing the fillers before the quit frees their connections.
    fillers.clear();
    events.Close();
    EXPECT_EQ(w.Post("/api/quit").status, 200);
    EXPECT_EQ(w.s->Wait(), 0);
  }
}

// Running out of descriptors pauses accepting, never ends it; the soft limit is raised first.
TEST(WebHTTP, AcceptingSurvivesRunningOutOfDescriptors) {
  struct rlimit own {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  struct {
    rlim_t soft, hard;
    int clients;
    bool refused;  // some connections wait while descriptors run out
  } cases[] = {{64, 64, 100, true}, {64, std::min<rlim_t>(own.rlim_max, 4096), 200, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("open-file limit " + std::to_string(c.soft) + ":" + std::to_string(c.hard));
    WebRun w;
    // `prlimit` starts the installer with these open-file limits.
    w.wrapper = {"/usr/bin/prlimit", "--nofile=" + std::to_string(c.soft) + ":" + std::to_string(c.hard), "--"};
    ASSERT_TRUE(w.Start({"--no-launch"})) << w.s->out() << w.s->err();
    // The message the server prints to standard error when accept fails for lack of descriptors.
    const std::string line = "server: accept tcp 127.0.0.1:" + std::to_string(w.port) + ": Too many open files\n";
    std::vector<std::unique_ptr<RawConn>> clients;
    for (int i = 0; i < c.clients; ++i) {
      clients.push_back(std::make_unique<RawConn>(w.port));
      // Each client stays open on keep-alive after its request, so the descriptors stay in use.
      clients.back()->Send(requestHead(w, "GET /api/options HTTP/1.1"));
    }
    if (c.refused) {
      ASSERT_TRUE(testsupport::WaitUntil([&] {
        w.s->WaitFor("\x01", 10);  // reads what the installer wrote meanwhile, standard error too
        return w.s->err().find(line) != std::string::npos;
      })) << w.s->err();
    } else {
      for (auto& conn : clients) ASSERT_TRUE(conn->WaitFor("\"yes\":false}\n", 1, 30000)) << conn->Received();
    }
    // Closing the clients frees descriptors; accepting must resume, as the next connection shows.
    clients.clear();
    RawConn later(w.port);
    later.Send(requestHead(w, "GET /api/options HTTP/1.1", {"Connection: close"}));
    ASSERT_TRUE(later.WaitFor("\"yes\":false}\n", 1, 30000)) << later.Received() << w.s->err();
    EXPECT_EQ(w.Post("/api/quit").status, 200);
    EXPECT_EQ(w.s->Wait(), 0);
    size_t lines = 0;
    // Counts every occurrence of the message: a shortage is reported once, not once per failed
    // accept.
    for (size_t at = w.s->err().find(line); at != std::string::npos; at = w.s->err().find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, c.refused ? 1u : 0u) << w.s->err();
  }
}

TEST(WebHTTP, AHeadThatDoesNotArriveWithin10SecondsIsCut) {
  WebRun w;
  ASSERT_TRUE(w.Start({"--no-launch"})) << w.s->out();
  RawConn slow(w.port);
  auto start = std::chrono::steady_clock::now();
  // No empty line follows, so the head never ends.
  slow.Send("GET /api/options HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(w.port) + "\r\n");
  EXPECT_TRUE(slow.WaitClosed(60000));
  auto waited = std::chrono::steady_clock::now() - start;
  // 9900 ms leaves a little slack for the server's timer against the 10-second deadline.
  EXPECT_GE(waited, std::chrono::milliseconds(9900));
  // A cut head gets no reply at all, only a close.
  EXPECT_EQ(slow.Received(), "");
  w.Post("/api/quit");
  EXPECT_EQ(w.s->Wait(), 0);
}

TEST(WebHTTP, CtrlCEndsTheRunWithTheSignalsStatus) {
  // As a terminal's foreground job has it, whatever the test runner was started with.
  ::signal(SIGINT, SIG_DFL);
  WebRun w;
  ASSERT_TRUE(w.Start({"--no-launch"})) << w.s->out();
  // An idle keep-alive connection must not delay the end.
  RawConn idle(w.port);
  idle.Send(requestHead(w, "GET /api/options HTTP/1.1"));
  ASSERT_TRUE(idle.WaitFor("\"yes\":false}\n"));
  w.s->Signal(SIGINT);
  // 130 is 128 plus SIGINT's number 2, the status a shell reports for a process ended by that
  // signal.
  EXPECT_EQ(w.s->Wait(), 130);
}

}  // namespace
}  // namespace installer
