// Tests of the HTTP GET against a loopback server: statuses, sizes, redirects, failures, TLS.
#include "utils/sys/http.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fixture_server.h"
#include "support.h"

namespace {

using testsupport::FixtureServer;

// What one get call saw: HttpGet's result, every body chunk appended in order, and how many times
// onHead ran.
struct got {
  sys::HttpResult r;
  std::string body;
  int heads = 0;
};

// wantBody is what onHead returns: false asks HttpGet to leave the body unread, as the 404 test
// relies on. onBody keeps each chunk and returns no error, so the transfer goes on.
got get(const std::string& url, bool wantBody = true) {
  got g;
  sys::HttpHandlers h;
  h.onHead = [&](const sys::HttpHead&) {
    ++g.heads;
    return wantBody;
  };
  h.onBody = [&](std::string_view chunk) -> std::optional<sys::Error> {
    g.body.append(chunk);
    return std::nullopt;
  };
  g.r = sys::HttpGet(url, h);
  return g;
}

// A port on which nothing listens: bound, then closed.
int closedPort() {
  // Binding a zero-initialised address leaves the port 0, so the kernel picks a free one;
  // getsockname reads it back, and closing the socket leaves nothing listening there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(HttpGet, StreamsBodyWithStatusAndLength) {
  FixtureServer srv;
  srv.Body("/a", 200, "hello world");
  got g = get(srv.url() + "/a");
  ASSERT_FALSE(g.r.err) << g.r.err->text;
  EXPECT_TRUE(g.r.responded);
  EXPECT_EQ(g.heads, 1);
  EXPECT_EQ(g.r.head.status, 200);
  // 11 is the length of "hello world".
  EXPECT_EQ(g.r.head.contentLength, 11);
  EXPECT_EQ(g.body, "hello world");
}

TEST(HttpGet, UnannouncedLengthIsMinusOne) {
  FixtureServer srv;
  // 3 << 20 is 3 MiB, sent with no announced length; the body still arrives whole while the head
  // says -1.
  srv.Generated("/c", 3 << 20, false);
  got g = get(srv.url() + "/c");
  ASSERT_FALSE(g.r.err) << g.r.err->text;
  EXPECT_EQ(g.r.head.contentLength, -1);
  EXPECT_EQ(g.body.size(), size_t{3} << 20);
}

// A chunked reply's Content-Length header is no size: HTTP says to ignore it.
TEST(HttpGet, ChunkedReplyIgnoresAContentLengthHeader) {
  FixtureServer srv;
  // 4096 bytes go out chunked under a header claiming 999424; the head must still report -1 and
  // the body must hold 4096 bytes.
  srv.ChunkedClaiming("/c", 4096, 999424);
  got g = get(srv.url() + "/c");
  ASSERT_FALSE(g.r.err) << g.r.err->text;
  EXPECT_EQ(g.r.head.contentLength, -1);
  EXPECT_EQ(g.body.size(), 4096u);
}

TEST(HttpGet, FollowsRedirectsAndTakesTheLastHopsLength) {
  FixtureServer srv;
  // Each hop announces a body of its own; only the final one's length counts.
  srv.Route("/r1", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", srv.url() + "/r2");
    res.set_content("moved along, nothing here", "text/plain");
  });
  // The chain is /r1 (302) to /r2 (301) to /final; the 4 expected below is the length of "done",
  // not of either hop's body.
  srv.Redirect("/r2", 301, "/final");
  srv.Body("/final", 200, "done");
  got g = get(srv.url() + "/r1");
  ASSERT_FALSE(g.r.err) << g.r.err->text;
  EXPECT_EQ(g.r.head.status, 200);
  EXPECT_EQ(g.r.head.contentLength, 4);
  EXPECT_EQ(g.body, "done");
  // One hit shows the final target was fetched once, not again after the redirects.
  EXPECT_EQ(srv.Hits("/final"), 1);
}

TEST(HttpGet, ErrorStatusIsAResponseAndTheBodyCanBeLeftUnread) {
  FixtureServer srv;
  srv.Body("/missing", 404, std::string(1 << 20, 'n'));
  // A 1 MiB error body with onHead returning false: the 404 is still a response, not an error, and
  // no chunk reaches onBody.
  got g = get(srv.url() + "/missing", false);
  EXPECT_FALSE(g.r.err);
  EXPECT_TRUE(g.r.responded);
  EXPECT_EQ(g.r.head.status, 404);
  EXPECT_EQ(g.body, "");
}

TEST(HttpGet, EmptyBodyStillCallsOnHead) {
  FixtureServer srv;
  // A 204 carries no body, yet the head must still be reported once.
  srv.Body("/empty", 204, "");
  got g = get(srv.url() + "/empty");
  EXPECT_FALSE(g.r.err);
  EXPECT_EQ(g.heads, 1);
  EXPECT_EQ(g.r.head.status, 204);
}

TEST(HttpGet, NoResponseGivesTheClientError) {
  std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/x";
  got g = get(url);
  ASSERT_TRUE(g.r.err);
  EXPECT_FALSE(g.r.responded);
  EXPECT_EQ(g.heads, 0);
  // rfind from position 0 matches only at the start, so this checks that the error text begins
  // with the Get "url": prefix.
  EXPECT_EQ(g.r.err->text.rfind("Get \"" + url + "\": ", 0), 0u) << g.r.err->text;
}

TEST(HttpGet, EarlyCloseIsABodyError) {
  FixtureServer srv;
  // The server announces 4 MiB and closes before sending it all; the head arrived, so responded is
  // true and the short body is an error.
  srv.EarlyClose("/short", 4 << 20, 1 << 20);
  got g = get(srv.url() + "/short");
  ASSERT_TRUE(g.r.err);
  EXPECT_TRUE(g.r.responded);
  EXPECT_EQ(g.r.head.contentLength, 4 << 20);
  EXPECT_LT(g.body.size(), size_t{4} << 20);
}

// A host that goes quiet, before its body or within it, is given up after the stall limit (1 s
// here, 60 s in a release build).
TEST(HttpGet, AStalledTransferFailsAfterTheStallLimit) {
  testsupport::ScopedEnv stall("LUMO_TEST_HTTP_STALL_SECONDS", "1");
  FixtureServer srv;
  // 0 bytes sent tests a stall before the body, and 10 a stall within it; the body must hold
  // exactly what was sent before the stall.
  for (int64_t sent : {0, 10}) {
    std::string url = srv.url() + "/stall" + std::to_string(sent);
    srv.Stall("/stall" + std::to_string(sent), sent);
    got g = get(url);
    ASSERT_TRUE(g.r.err);
    EXPECT_EQ(g.r.err->text, "download failed: no data for 1s from " + url);
    EXPECT_EQ(g.body.size(), static_cast<size_t>(sent));
  }
}

// A connection that is not accepted in time (the listener's queue is full, so the handshake gets
// no answer) fails with the client's error after the connect limit (1 s here, 30 s in a release
// build). Should the limit not work, the listener is closed after 30 s and the error differs.
TEST(HttpGet, AConnectionNotMadeInTimeFails) {
  testsupport::ScopedEnv connect("LUMO_TEST_HTTP_CONNECT_SECONDS", "1");
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A backlog of 0, filled by the filler connection, leaves the next handshake unanswered, so
  // HttpGet is left to time out.
  ASSERT_EQ(::listen(lfd, 0), 0);
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // The watchdog waits up to 30 s for done; if get has not returned by then, it shuts the listener
  // down so the test cannot hang.
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) ::shutdown(lfd, SHUT_RDWR);
  });
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  got g = get(url);
  {
    std::lock_guard<std::mutex> lock(mu);
    // done is set under the lock and notified after it, so the watchdog's predicate sees it
    // whether or not it is already waiting.
    done = true;
  }
  cv.notify_all();
  // Joined before the descriptors close, so the watchdog never shuts down a closed listener.
  watchdog.join();
  ::close(filler);
  ::close(lfd);
  ASSERT_TRUE(g.r.err);
  EXPECT_FALSE(g.r.responded);
  EXPECT_EQ(g.r.err->text.rfind("Get \"" + url + "\": ", 0), 0u) << g.r.err->text;
  // libcurl's words for its time-out; a closed listener would give "Connection refused".
  EXPECT_NE(g.r.err->text.find("Timeout"), std::string::npos) << g.r.err->text;
}

TEST(HttpGet, BodyHandlerErrorEndsTheRequest) {
  FixtureServer srv;
  srv.Generated("/big", 8 << 20);
  int chunks = 0;
  sys::HttpHandlers h;
  h.onBody = [&](std::string_view) -> std::optional<sys::Error> {
    ++chunks;
    // Failing the first chunk must stop the transfer: its text becomes the result's error, and no
    // second chunk is delivered.
    return sys::Error{"disk full", nullptr};
  };
  sys::HttpResult r = sys::HttpGet(srv.url() + "/big", h);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text, "disk full");
  EXPECT_EQ(chunks, 1);
}

TEST(HttpGet, RefusesOtherSchemesAndRedirectsToThem) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("secret"), "s");
  // A file URL is refused before anything is read, and so is a redirect to one: there is no
  // response and no body.
  got direct = get("file://" + dir.file("secret"));
  EXPECT_TRUE(direct.r.err);
  EXPECT_FALSE(direct.r.responded);

  FixtureServer srv;
  srv.Redirect("/to-file", 302, "file://" + dir.file("secret"));
  got viaRedirect = get(srv.url() + "/to-file");
  EXPECT_TRUE(viaRedirect.r.err);
  EXPECT_FALSE(viaRedirect.r.responded);
  EXPECT_EQ(viaRedirect.body, "");
}

TEST(HttpGet, RefusesAnUntrustedCertificate) {
  testsupport::TempDir dir;
  auto made = testsupport::RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                       dir.file("key.pem"), "-out", dir.file("cert.pem"), "-subj", "/CN=127.0.0.1",
                                       "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1"});
  ASSERT_EQ(made.status, 0) << made.err;
  FixtureServer srv(dir.file("cert.pem"), dir.file("key.pem"));
  srv.Body("/a", 200, "secret");
  got g = get(srv.url() + "/a");
  ASSERT_TRUE(g.r.err);
  EXPECT_NE(g.r.err->text.find("certificate"), std::string::npos) << g.r.err->text;
  EXPECT_FALSE(g.r.responded);
  EXPECT_EQ(g.body, "");
  // No hit shows the handshake failed before any request reached the server.
  EXPECT_EQ(srv.Hits("/a"), 0);
}

// A proxy that accepts one CONNECT, answers it and hangs up, so the TLS handshake behind it fails.
TEST(HttpGet, ProxyConnectAnswerIsNotTheResponse) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread proxy([fd] {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    std::string req;
    char buf[1024];
    // Reads until the blank line that ends the CONNECT request, or until the client stops sending.
    for (ssize_t n; req.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0;)
      req.append(buf, static_cast<size_t>(n));
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!::write(c, ok.data(), ok.size());
    ::close(c);
  });
  std::string proxyURL = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  testsupport::ScopedEnv lower("https_proxy", proxyURL), upper("HTTPS_PROXY", proxyURL);
  testsupport::ScopedEnv noLower("no_proxy", std::nullopt), noUpper("NO_PROXY", std::nullopt);
  // The target's port is closed, but the request never gets there: the proxy answers and hangs up
  // without forwarding.
  std::string url = "https://127.0.0.1:" + std::to_string(closedPort()) + "/x";
  got g = get(url);
  // Joined before fd, on which the proxy thread accepts, is closed.
  proxy.join();
  ::close(fd);
  ASSERT_TRUE(g.r.err);
  EXPECT_FALSE(g.r.responded);
  // The proxy's 200 answers the tunnel only, so it must count neither as a head nor as a response.
  EXPECT_EQ(g.heads, 0);
  EXPECT_EQ(g.r.err->text.rfind("Get \"" + url + "\": ", 0), 0u) << g.r.err->text;
}

}  // namespace
