// The web mode end to end: the real executable, its routes over real loopback sockets.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "installer/web_content.h"
#include "tests/web/web_run.h"

namespace installer {
namespace {

using testsupport::RawReply;
using testsupport::RawStream;
using testsupport::WebRun;

// Returns the embedded `index.html` body, or an empty string if there is none.
std::string indexPage() {
  for (const webFile& f : webContent())
    if (f.path == "index.html") return std::string(f.body);
  return "";
}

// No sanitizer reported anything while the run ended with threads still busy.
void expectCleanEnd(const std::string& err) {
  // "Sanitizer" appears in address and thread sanitizer reports, and "runtime error" in
  // undefined-behaviour reports.
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
}

TEST(WebMode, RoutesMethodRulesAndBodies) {
  WebRun w;
  ASSERT_TRUE(w.Start({"--skip-docker", "--no-launch"})) << w.s->out();
  const std::string json = "application/json", text = "text/plain; charset=utf-8";
  const std::string options =
      "{\"cliSpec\":\"@lumo-erp/cli@latest\",\"noLaunch\":true,\"skipDocker\":true,\"yes\":false}\n";
  // Read routes answer any method, including lower-case ones, like a GET. Action routes accept
  // only an exact upper-case POST, so "post" and the unknown "BREW" get 405. A trailing slash is a
  // different, unknown path.
  struct {
    std::string method, path;
    int status;
    std::string type, body;
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", indexPage()},
      {"GET", "/api/options", 200, json, options},
      {"PATCH", "/api/options", 200, json, options},
      {"GET", "/api/steps", 200, json, "null\n"},
      {"DELETE", "/api/logs", 200, json, "null\n"},
      {"GET", "/api/install/node", 405, text, "POST only\n"},
      {"PUT", "/api/install/docker", 405, text, "POST only\n"},
      {"GET", "/api/install/cli", 405, text, "POST only\n"},
      {"GET", "/api/launch", 405, text, "POST only\n"},
      {"PUT", "/api/quit", 405, text, "POST or GET\n"},
      {"post", "/api/install/cli", 405, text, "POST only\n"},
      {"post", "/api/launch", 405, text, "POST only\n"},
      {"get", "/api/quit", 405, text, "POST or GET\n"},
      {"BREW", "/api/install/node", 405, text, "POST only\n"},
      {"post", "/api/options", 200, json, options},
      {"GET", "/api/status/", 404, text, "404 page not found\n"},
      {"POST", "/api/quit/", 404, text, "404 page not found\n"},
      {"GET", "/api/nothing", 404, text, "404 page not found\n"},
      {"GET", "/assets/missing.js", 404, text, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    // Each case is a separate request, labelled by its method and path in failure messages.
    RawReply r = w.Request(c.method, c.path);
    std::string what = c.method + " " + c.path;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.header("content-type"), c.type) << what;
    EXPECT_EQ(r.body, c.body) << what;
    // Only non-200 replies carry `X-Content-Type-Options: nosniff`.
    EXPECT_EQ(r.header("x-content-type-options"), c.status == 200 ? "" : "nosniff") << what;
    for (const char* absent : {"last-modified", "etag", "allow", "access-control-allow-origin"})
      EXPECT_FALSE(r.has(absent)) << what << " " << absent;
    // No other site may frame the page.
    EXPECT_EQ(r.header("content-security-policy"), "frame-ancestors 'none'") << what;
    EXPECT_EQ(r.header("x-frame-options"), "DENY") << what;
  }
  // API and error replies go out whole with their own status, whatever range a client asks for.
  for (const auto& [path, status, body] :
       {std::tuple{"/api/options", 200, options}, std::tuple{"/api/nothing", 404, std::string("404 page not found\n")}}) {
    // The range request must be ignored: no 206 and no Content-Range.
    RawReply r = w.Request("GET", path, {"Range: bytes=0-3"});
    EXPECT_EQ(r.status, status) << path;
    EXPECT_FALSE(r.has("content-range")) << path;
    EXPECT_EQ(r.body, body) << path;
  }
  // Bodies go out as written, also to a client that accepts compressed ones.
  for (const char* path : {"/", "/api/options"}) {
    // No Content-Encoding is used, even when the client accepts compressed bodies.
    RawReply r = w.Request("GET", path, {"Accept-Encoding: gzip, deflate, br"});
    EXPECT_FALSE(r.has("content-encoding")) << path;
    EXPECT_EQ(r.body, std::string(path) == "/" ? indexPage() : options) << path;
  }
  // HEAD on the quit route is not treated as GET: it gets 405, and as a HEAD no body.
  RawReply head = w.Request("HEAD", "/api/quit");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.body, "");

  // Refused requests recorded nothing and ran nothing.
  EXPECT_EQ(w.Get("/api/logs").body, "null\n");
  EXPECT_EQ(w.Get("/api/steps").body, "null\n");

  // With --skip-docker the Docker route records its own step and no log line.
  const std::string skip = "{\"name\":\"Docker\",\"status\":\"skipped\",\"detail\":\"--skip-docker\"}";
  EXPECT_EQ(w.Post("/api/install/docker").body, skip + "\n");
  EXPECT_EQ(w.Get("/api/steps").body, "[" + skip + "]\n");
  EXPECT_EQ(w.Get("/api/logs").body, "null\n");

  // Quit also accepts GET.
  RawReply quit = w.Get("/api/quit");
  EXPECT_EQ(quit.status, 200);
  EXPECT_EQ(quit.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(w.s->Wait(), 0);
  // The browser opener was called with the run's URL.
  EXPECT_TRUE(testsupport::HasCall(w.m.bin(), "xdg-open " + w.url));
  EXPECT_FALSE(testsupport::HasCall(w.m.bin(), "npm"));
  EXPECT_FALSE(testsupport::HasCall(w.m.bin(), "docker"));
}

TEST(WebMode, PrintsTheBannerAndTheURL) {
  struct {
    bool opener;
    std::string after;  // what follows the empty line
  } cases[] = {{true, ""}, {false, "Could not open browser automatically. Open this URL: {url}\n"}};
  for (const auto& c : cases) {
    // `c.opener` decides whether the browser opener succeeds; when it does not, the run prints the
    // URL for the user.
    WebRun w(c.opener);
    ASSERT_TRUE(w.Start({"--no-launch"})) << w.s->out();
    std::string after = c.after;
    // Replaces "{url}", which is 5 characters, with the run's real URL.
    if (size_t at = after.find("{url}"); at != std::string::npos) after.replace(at, 5, w.url);
    if (!after.empty()) {
      // The fallback line can be printed after startup, so the test waits for it before comparing
      // the output.
      ASSERT_TRUE(w.s->WaitFor(after));
    }
    EXPECT_EQ(w.Get("/api/options").status, 200);  // the run goes on either way
    EXPECT_EQ(w.Post("/api/quit").body, "{\"status\":\"ok\"}\n");
    EXPECT_EQ(w.s->Wait(), 0);
    // The whole output must match exactly: a banner coloured with ANSI escapes (36 cyan, 90 grey,
    // 0 reset), the URL, the exit hint and an empty line.
    EXPECT_EQ(w.s->out(),
              "\n\x1b[36m  Virel ERP Installer\x1b[0m\n\x1b[90m  Node.js · Docker · @lumo-erp/cli\x1b[0m\n\n"
              "Web installer: " + w.url + "\nPress Ctrl+C or use Quit in the UI to exit.\n\n" + after)
        << "opener " << c.opener;
  }
}

TEST(WebMode, StatusIsCollectedAfreshWithKeysInFieldOrder) {
  WebRun w;
  // A fake `node` that prints a version string, which becomes `nodeDetail`.
  w.m.bin().Add("node", "echo v20.11.1");
  ASSERT_TRUE(w.Start({"--no-launch"})) << w.s->out();
  RawReply r = w.Get("/api/status");
  EXPECT_EQ(r.header("content-type"), "application/json");
  ASSERT_EQ(r.body.back(), '\n');
  // `ordered_json` keeps the keys in the order of the text; plain `json` would sort them and hide
  // the field order.
  auto j = nlohmann::ordered_json::parse(r.body);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"platform", "nodeOk", "nodeDetail", "dockerOk", "dockerDetail",
                                             "dockerName", "diskOk", "diskDetail", "cliOnPath", "cliPath"}));
  EXPECT_EQ(j["nodeOk"], true);
  EXPECT_EQ(j["nodeDetail"], "v20.11.1");
  EXPECT_EQ(j["dockerOk"], false);
  EXPECT_EQ(j["cliOnPath"], false);
  EXPECT_EQ(j["cliPath"], "");
  // A CLI that appears is seen by the next request: nothing is cached.
  w.m.bin().Add("erp");
  auto again = nlohmann::ordered_json::parse(w.Get("/api/status").body);
  EXPECT_EQ(again["cliOnPath"], true);
  EXPECT_EQ(again["cliPath"], w.m.bin().path("erp"));
  w.Post("/api/quit");
  EXPECT_EQ(w.s->Wait(), 0);
}

TEST(WebMode, InstallLinesReachEveryOpenStreamInOrderWithoutReplay) {
  WebRun w;
  w.m.FakeNpmInstallingCLI();
  // The padded version comes out trimmed as "2.1.0" in the step detail and in the log line.
  ASSERT_TRUE(w.Start({"--no-launch", "--skip-docker", "--version", " 2.1.0 "})) << w.s->out();
  const std::string greeting = "data: connected\n\n";
  // The second stream is opened with POST, which the events route also accepts.
  RawStream a(w.port, "GET", w.events()), b(w.port, "POST", w.events());
  ASSERT_TRUE(a.WaitFor(greeting));
  ASSERT_TRUE(b.WaitFor(greeting));
  EXPECT_EQ(a.Head().status, 200);
  EXPECT_EQ(a.Head().header("content-type"), "text/event-stream");
  EXPECT_EQ(a.Head().header("cache-control"), "no-cache");
  EXPECT_EQ(a.Head().header("connection"), "keep-alive");
  // The stream has no length, because it stays open for as long as the run does.
  EXPECT_FALSE(a.Head().has("content-length"));

  const std::string step = "{\"name\":\"@lumo-erp/cli\",\"status\":\"installed\",\"detail\":\"@lumo-erp/cli@2.1.0\"}";
  EXPECT_EQ(w.Post("/api/install/cli").body, step + "\n");
  const std::string frames = "data: Installing @lumo-erp/cli@2.1.0…\n\ndata: step:@lumo-erp/cli:installed\n\n";
  for (RawStream* s : {&a, &b}) {
    ASSERT_TRUE(s->WaitFor("step:"));
    // Waits for the end of the step frame, not just its start, before the exact comparison.
    ASSERT_TRUE(s->WaitFor("\n\n", s->Body().find("step:")));
    EXPECT_EQ(s->Body(), greeting + frames);
  }
  EXPECT_EQ(w.Get("/api/logs").body, "[\"Installing @lumo-erp/cli@2.1.0…\"]\n");
  EXPECT_EQ(w.Get("/api/steps").body, "[" + step + "]\n");

  // A stream opened later starts with its greeting and gets only what comes after.
  RawStream late(w.port, "GET", w.events());
  ASSERT_TRUE(late.WaitFor(greeting));
  w.Post("/api/install/docker");
  ASSERT_TRUE(late.WaitFor("data: step:Docker:skipped\n\n"));
  EXPECT_EQ(late.Body(), greeting + "data: step:Docker:skipped\n\n");
  w.Post("/api/quit");
  EXPECT_EQ(w.s->Wait(), 0);
}

TEST(WebMode, ARetriedInstallKeepsEveryAttempt) {
  WebRun w;
  std::string okFlag = w.m.dir() + "/npm-may-succeed";
  // The fake npm exits 1 unless the flag file exists; once it does, npm writes an executable CLI
  // script into the fake bin.
  w.m.bin().Add("npm", "[ -f '" + okFlag + "' ] || exit 1\nprintf '#!/bin/sh\\n' > '" + w.m.bin().path("lumo-erp") +
                           "'\n/bin/chmod +x '" + w.m.bin().path("lumo-erp") + "'");
  // A `sudo` that always fails.
  w.m.bin().Add("sudo", "exit 1");
  ASSERT_TRUE(w.Start({"--no-launch"})) << w.s->out();
  const std::string failed =
      "{\"name\":\"@lumo-erp/cli\",\"status\":\"fail\",\"detail\":\"npm install -g failed\",\"error\":\"exit status 1\"}";
  const std::string installed = "{\"name\":\"@lumo-erp/cli\",\"status\":\"installed\",\"detail\":\"@lumo-erp/cli@latest\"}";
  RawReply first = w.Post("/api/install/cli");
  EXPECT_EQ(first.status, 200);  // a failed install is an ordinary reply
  EXPECT_EQ(first.body, failed + "\n");
  testsupport::WriteFile(okFlag, "");
  EXPECT_EQ(w.Post("/api/install/cli").body, installed + "\n");
  // Steps are appended per attempt, so the failure stays recorded next to the success.
  EXPECT_EQ(w.Get("/api/steps").body, "[" + failed + "," + installed + "]\n");
  EXPECT_EQ(w.Get("/api/logs").body, "[\"Installing @lumo-erp/cli@latest…\",\"Installing @lumo-erp/cli@latest…\"]\n");
  w.Post("/api/quit");
  EXPECT_EQ(w.s->Wait(), 0);
}

TEST(WebMode, OverlappingInstallsRunOneAtATime) {
  WebRun w;
  std::string fifo = w.m.dir() + "/release";
  // Reading a FIFO blocks until a writer opens it, which is how the test holds the first npm.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The first npm run waits until the test releases it; any later one returns at once.
  w.m.bin().Add("npm", "exec >/dev/null 2>&1\nif [ ! -f '" + w.m.dir() + "/first' ]; then : > '" + w.m.dir() +
                           "/first'; read x < '" + fifo + "'; fi\nexit 0");
  ASSERT_TRUE(w.Start({"--no-launch"})) << w.s->out();
  RawStream events(w.port, "GET", w.events());
  ASSERT_TRUE(events.WaitFor("data: connected\n\n"));
  RawReply r1, r2;
  std::thread t1([&] { r1 = w.Post("/api/install/cli"); });
  // The first install has logged its start, so the second request is posted while it runs.
  ASSERT_TRUE(events.WaitFor("Installing"));
  std::thread t2([&] { r2 = w.Post("/api/install/cli"); });
  // The second request is waiting: it has logged nothing yet.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::ReadFile(w.m.bin().logPath()).find("npm") != std::string::npos; }));
  // One log line only: the second install has not started, because it waits for the first.
  EXPECT_EQ(w.Get("/api/logs").body, "[\"Installing @lumo-erp/cli@latest…\"]\n");
  EXPECT_EQ(w.Get("/api/status").status, 200);  // status is not held up by the install
  ASSERT_TRUE(testsupport::OpenGate(fifo)) << "the fake npm never read its gate: " << w.s->out();
  t1.join();
  t2.join();
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r2.status, 200);
  // The first step line must be in before the second is looked for after it.
  ASSERT_TRUE(events.WaitFor("step:"));
  // Searches from just past the first "step:", so this finds the second install's step.
  ASSERT_TRUE(events.WaitFor("step:@lumo-erp/cli:installed\n\n", events.Body().find("step:") + 1));
  const std::string start = "data: Installing @lumo-erp/cli@latest…\n\n", end = "data: step:@lumo-erp/cli:installed\n\n";
  // Start and end frames come in pairs, showing the two installs did not overlap.
  EXPECT_EQ(events.Body(), "data: connected\n\n" + start + end + start + end);
  w.Post("/api/quit");
  EXPECT_EQ(w.s->Wait(), 0);
}

TEST(WebMode, LaunchHandsTheProcessToTheCLI) {
  WebRun w;
  // The fake CLI echoes its arguments and exits 7.
  w.m.bin().Add("lumo-erp", "echo \"cli $*\"\nexit 7");
  // Arguments after "--" are passed on to the CLI at launch.
  ASSERT_TRUE(w.Start({"--", "run", "dev"})) << w.s->out();
  RawStream events(w.port, "GET", w.events());
  ASSERT_TRUE(events.WaitFor("data: connected\n\n"));
  RawReply r = w.Post("/api/launch");
  EXPECT_EQ(r.body, "{\"status\":\"launching\"}\n");
  // The CLI took the process over: the stream's connection did not go with it.
  EXPECT_TRUE(events.WaitClosed());
  // The run's exit status is the CLI's own, so the CLI replaced the installer.
  EXPECT_EQ(w.s->Wait(), 7);
  // The launch line shows the CLI's path and its arguments, followed by the CLI's own output.
  EXPECT_NE(w.s->out().find("Launching " + w.m.bin().path("lumo-erp") + " [run dev]…\ncli run dev\n"), std::string::npos)
      << w.s->out();
}

// The page's own road: install the CLI with the real npm from the fixture package, then launch it.
TEST(WebMode, InstallWithRealNpmThenLaunchTheInstalledCLI) {
  WebRun w;
  w.m.RealNodeAndNpm();
  w.m.extraEnv["LUMO_FIXTURE_EXIT"] = "4";
  ASSERT_TRUE(w.Start({"--skip-docker", "--version", "file:" + w.m.fixturePackage(), "--", "status", "a b"}))
      << w.s->out();
  // A `file:` version becomes part of the npm spec that the step detail reports.
  std::string spec = "@lumo-erp/cli@file:" + w.m.fixturePackage();
  EXPECT_EQ(nlohmann::ordered_json::parse(w.Get("/api/status").body)["cliOnPath"], false);
  EXPECT_EQ(w.Post("/api/install/cli").body,
            "{\"name\":\"@lumo-erp/cli\",\"status\":\"installed\",\"detail\":\"" + spec + "\"}\n");
  auto status = nlohmann::ordered_json::parse(w.Get("/api/status").body);
  EXPECT_EQ(status["cliOnPath"], true);
  // The installed CLI is found in the npm prefix's bin directory.
  EXPECT_EQ(status["cliPath"], w.m.npmPrefixBin() + "/lumo-erp");
  EXPECT_EQ(w.Post("/api/launch").body, "{\"status\":\"launching\"}\n");
  EXPECT_EQ(w.s->Wait(), 4) << w.s->out() << w.s->err();  // the CLI's own status
  EXPECT_NE(w.s->out().find("Launching " + w.m.npmPrefixBin() + "/lumo-erp [status a b]…\n"), std::string::npos)
      << w.s->out();
  // "a b" reaches the CLI as a single argument, not split on the space.
  EXPECT_NE(w.s->out().find("fixture-cli argv [\"status\",\"a b\"]\n"), std::string::npos) << w.s->out();
}

TEST(WebMode, LaunchSkippedOrFailedEndsTheRunWithStatusZero) {
  struct {
    std::vector<std::string> args;
    bool cli;
    std::string reply;
  } cases[] = {
      {{"--no-launch"}, true, "{\"status\":\"skipped\"}\n"},
      {{}, false, "{\"status\":\"launching\"}\n"},
  };
  for (const auto& c : cases) {
    WebRun w;
    if (c.cli) w.m.bin().Add("lumo-erp");
    ASSERT_TRUE(w.Start(c.args)) << w.s->out();
    EXPECT_EQ(w.Post("/api/launch").body, c.reply);
    EXPECT_EQ(w.s->Wait(), 0);
    EXPECT_EQ(w.s->out().find("Launching"), std::string::npos) << w.s->out();
    EXPECT_FALSE(testsupport::HasCall(w.m.bin(), "lumo-erp"));
    EXPECT_EQ(w.s->err(), "");
  }
}

TEST(WebMode, TwoQuitsEndTheRunOnce) {
  WebRun w;
  ASSERT_TRUE(w.Start({"--no-launch"})) << w.s->out();
  RawReply a, b;
  // One quit by POST and one by GET, at the same time.
  std::thread ta([&] { a = w.Post("/api/quit"); });
  std::thread tb([&] { b = w.Get("/api/quit"); });
  ta.join();
  tb.join();
  EXPECT_EQ(w.s->Wait(), 0);
  // A quit is answered whenever it got in; one may find the listener closed already.
  EXPECT_TRUE(a.body == "{\"status\":\"ok\"}\n" || b.body == "{\"status\":\"ok\"}\n");
}

TEST(WebMode, AnOpenStreamHoldsTheStopForItsDeadline) {
  WebRun w;
  ASSERT_TRUE(w.Start({"--no-launch"})) << w.s->out();
  RawStream events(w.port, "GET", w.events());
  ASSERT_TRUE(events.WaitFor("data: connected\n\n"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(w.Post("/api/quit").body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(w.s->Wait(), 0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // The stop waits about 3 seconds for the stream; 2900 ms leaves timer slack.
  EXPECT_GE(ms.count(), 2900);  // the stream kept the stop busy to its end
  // The stream is closed by the end of the run.
  EXPECT_TRUE(events.WaitClosed());
  expectCleanEnd(w.s->err());
}

TEST(WebMode, TheRunEndsWhileAnInstallIsStillRunning) {
  WebRun w;
  std::string fifo = w.m.dir() + "/never";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No one writes to the FIFO, so this npm blocks for good and the install never ends on its own.
  w.m.bin().Add("npm", "exec >/dev/null 2>&1\nread x < '" + fifo + "'");
  ASSERT_TRUE(w.Start({"--no-launch"})) << w.s->out();
  RawStream events(w.port, "GET", w.events());
  ASSERT_TRUE(events.WaitFor("data: connected\n\n"));
  RawReply install;
  std::thread t([&] { install = w.Post("/api/install/cli"); });
  ASSERT_TRUE(events.WaitFor("Installing"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::ReadFile(w.m.bin().logPath()).find("npm") != std::string::npos; }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(w.Post("/api/quit").body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(w.s->Wait(), 0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Same deadline and slack as in `AnOpenStreamHoldsTheStopForItsDeadline`.
  EXPECT_GE(ms.count(), 2900);  // the stop waited for the install to its deadline, then ended anyway
  t.join();
  // Status 0: the install request got no reply before the process ended.
  EXPECT_EQ(install.status, 0);  // cut when the process ended
  expectCleanEnd(w.s->err());
  testsupport::OpenGate(fifo, 5000);  // lets the orphaned fake npm end
}

TEST(WebMode, AnInstallEndingDuringTheStopDeliversItsWholeReply) {
  WebRun w;
  // Holds npm until the gate opens, then fails it, so the install can be made to end during the
  // stop.
  std::string fifo = testsupport::GatedFailingNpm(w.m);
  ASSERT_TRUE(w.Start({"--no-launch"})) << w.s->out();
  RawReply install;
  std::thread t([&] { install = w.Post("/api/install/cli"); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::ReadFile(w.m.bin().logPath()).find("npm") != std::string::npos; }));
  EXPECT_EQ(w.Post("/api/quit").body, "{\"status\":\"ok\"}\n");
  // The listener is closed: the stop has begun while the install still runs.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return w.Get("/api/options").status == 0; }));
  ASSERT_TRUE(testsupport::OpenGate(fifo)) << "the fake npm never read its gate: " << w.s->out();
  t.join();
  // The install still gets its complete reply, even though the listener is already closed.
  EXPECT_EQ(install.status, 200);
  EXPECT_EQ(install.body,
            "{\"name\":\"@lumo-erp/cli\",\"status\":\"fail\",\"detail\":\"npm install -g failed\",\"error\":\"exit "
            "status 1\"}\n");
  EXPECT_EQ(w.s->Wait(), 0);
  expectCleanEnd(w.s->err());
}

TEST(WebMode, CallersFromOtherOriginsAreRefused) {
  WebRun w;
  w.m.FakeNpmInstallingCLI();
  ASSERT_TRUE(w.Start({"--no-launch"})) << w.s->out();
  std::string p = std::to_string(w.port);
  // The cases are: a foreign Host; the loopback address on the wrong port; a second, foreign Host
  // line; a foreign, wrong-port or `null` Origin; and a cross-site or same-site fetch.
  std::vector<std::vector<std::string>> refused = {
      {"Host: evil.example:" + p},
      {"Host: 127.0.0.1:1"},
      {"Host: 127.0.0.1:" + p, "Host: evil.example"},
      {"Origin: http://evil.example"},
      {"Origin: http://127.0.0.1:1"},
      {"Origin: null"},
      {"Sec-Fetch-Site: cross-site"},
      {"Sec-Fetch-Site: same-site"},
  };
  for (const auto& headers : refused) {
    // Both a POST that would run npm and a GET that would end the run are checked.
    for (const auto& [method, path] : {std::pair{"POST", "/api/install/cli"}, std::pair{"GET", "/api/quit"}}) {
      RawReply r = w.Request(method, path, headers);
      EXPECT_EQ(r.status, 403) << headers[0] << " " << path;
      EXPECT_EQ(r.body, "403 forbidden\n");
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
      EXPECT_FALSE(r.has("access-control-allow-origin"));
    }
  }
  EXPECT_FALSE(testsupport::HasCall(w.m.bin(), "npm"));
  EXPECT_EQ(w.Get("/api/logs").body, "null\n");

  // Allowed are: no extra headers; `localhost` with a matching Origin; a same-origin fetch; and
  // `Sec-Fetch-Site: none`.
  std::vector<std::vector<std::string>> allowed = {
      {},
      {"Host: localhost:" + p, "Origin: http://localhost:" + p, "Sec-Fetch-Site: same-origin"},
      {"Origin: http://127.0.0.1:" + p, "Sec-Fetch-Site: same-origin"},
      {"Sec-Fetch-Site: none"},
  };
  for (const auto& headers : allowed) {
    EXPECT_EQ(w.Request("GET", "/api/options", headers).status, 200);
    EXPECT_EQ(w.Request("GET", "/", headers).status, 200);
  }
  // The `localhost` header set also lets an action through, and npm then really runs.
  EXPECT_EQ(w.Post("/api/install/cli", allowed[1]).status, 200);
  EXPECT_TRUE(testsupport::HasCall(w.m.bin(), "npm"));
  EXPECT_EQ(w.Post("/api/quit", allowed[1]).status, 200);
  EXPECT_EQ(w.s->Wait(), 0);
}

}  // namespace
}  // namespace installer
