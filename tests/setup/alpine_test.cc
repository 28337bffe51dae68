// Tests of the Alpine path: apk as root or through sudo, the fallback package set, the service.
#include "cli/setup/alpine.h"

#include <gtest/gtest.h>

#include "setup_fixtures.h"

namespace {

using setuptest::captured;
using setuptest::contains;
using testsupport::FakeBin;
using testsupport::ScopedEnv;

// Fixed effective user ids handed to the steps as setup::uidSource: 0 makes a step run its command
// directly, 1000 makes it put sudo in front, whoever actually runs the test.
uid_t root() { return 0; }
uid_t alice() { return 1000; }

using calls = std::vector<std::string>;

// The fake sudo has no script, so it only records its arguments and never runs apk. In the
// non-root case the one recorded call is therefore the sudo line itself. The first argument true
// lets the step install without asking, as the decline cases show by passing false.
TEST(AlpineNode, RunsApkAsRootOrThroughSudo) {
  struct {
    setup::uidSource euid;
    std::string call;
  } cases[] = {{root, "apk add --no-cache nodejs npm"}, {alice, "sudo apk add --no-cache nodejs npm"}};
  for (const auto& c : cases) {
    FakeBin bin;
    bin.Add("apk");
    bin.Add("sudo");
    ScopedEnv host("LUMO_TEST_NODE_DIST_URL", std::nullopt);
    captured io;
    auto r = setuptest::capture(io, [&] { return setup::ensureNodeAlpine(true, c.euid); });
    EXPECT_EQ(r.name, "Node.js");
    EXPECT_EQ(r.status, "installed");
    EXPECT_EQ(r.detail, "apk: nodejs npm");
    EXPECT_FALSE(r.err);
    EXPECT_EQ(bin.Calls(), calls{c.call});
    EXPECT_TRUE(contains(io.out, "Alpine detected \u2014 installing Node.js via apk (musl; not nodejs.org tarball)"));
  }
}

// All three runs share one FakeBin, so its recorded calls add up. The first run finds no apk at
// all, the second gets apk's exit status 4 back as the error text, and the decline runs nothing,
// leaving the single call from the second run.
TEST(AlpineNode, FailuresAndDecline) {
  FakeBin bin;
  captured io;
  auto noApk = setuptest::capture(io, [] { return setup::ensureNodeAlpine(true, root); });
  EXPECT_EQ(noApk.status, "fail");
  EXPECT_EQ(noApk.detail, "apk install failed");
  ASSERT_TRUE(noApk.err);
  EXPECT_EQ(noApk.err->text, "apk not found on PATH");

  bin.Add("apk", "exit 4");
  auto failed = setuptest::capture(io, [] { return setup::ensureNodeAlpine(true, root); });
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err->text, "exit status 4");

  // With false the step asks, and the answer 2 read from stdin means no. A declined Node.js is a
  // failure carrying the "required" error, not a skip.
  testsupport::ScopedStdin no("2\n");
  auto declined = setuptest::capture(io, [] { return setup::ensureNodeAlpine(false, root); });
  EXPECT_EQ(declined.status, "fail");
  EXPECT_EQ(declined.detail, "not installed (declined)");
  ASSERT_TRUE(declined.err);
  EXPECT_EQ(declined.err->text, "Node.js is required; install manually (apk add nodejs npm) or re-run: erp setup");
  EXPECT_TRUE(contains(io.out, "Install Node.js + npm with apk?"));
  EXPECT_EQ(bin.Calls().size(), 1u) << "declining runs nothing";
}

// Here sudo execs its arguments, so in the non-root case each command is recorded twice: first the
// sudo line, then the command it ran. rc-update exits 1 yet the step still reports installed. USER
// "  alice \t" is trimmed to alice before addgroup.
TEST(AlpineDocker, InstallsRegistersStartsAndAddsTheUser) {
  struct {
    setup::uidSource euid;
    std::string sudo;
  } cases[] = {{root, ""}, {alice, "sudo "}};
  for (const auto& c : cases) {
    FakeBin bin;
    bin.Add("apk");
    bin.Add("sudo", "exec \"$@\"");
    bin.Add("rc-update", "exit 1");  // ignored
    bin.Add("rc-service");
    bin.Add("addgroup");
    ScopedEnv user("USER", "  alice \t");
    captured io;
    auto r = setuptest::capture(io, [&] { return setup::ensureDockerEngineAlpine(true, c.euid); });
    EXPECT_EQ(r.name, "Docker Engine");
    EXPECT_EQ(r.status, "installed");
    EXPECT_EQ(r.detail, "engine installed; may need re-login for docker group");
    std::vector<std::string> want = {"apk add --no-cache docker docker-cli-compose", "rc-update add docker default",
                                     "rc-service docker start", "addgroup alice docker"};
    // Builds the interleaved list: four commands give eight expected calls in the sudo case, each
    // "sudo X" directly followed by "X".
    if (!c.sudo.empty()) {
      std::vector<std::string> withSudo;
      for (const auto& w : want) {
        withSudo.push_back("sudo " + w);
        withSudo.push_back(w);
      }
      want = withSudo;
    }
    EXPECT_EQ(bin.Calls(), want);
    EXPECT_TRUE(contains(io.out,
                         "Alpine detected \u2014 Docker Desktop is unavailable; installing Docker Engine via apk"));
  }
}

// The apk script fails only when the argument list holds docker-cli-compose, so the second attempt
// with docker-compose succeeds. rc-service exits 1, so the step tries service next, and USER bob
// is added to the group only after that start succeeds.
TEST(AlpineDocker, FallsBackToDockerComposeAndToService) {
  FakeBin bin;
  bin.Add("apk", "case \" $* \" in *' docker-cli-compose '*) exit 1;; esac");
  bin.Add("rc-update");
  bin.Add("rc-service", "exit 1");
  bin.Add("service");
  bin.Add("addgroup");
  ScopedEnv user("USER", "bob");
  captured io;
  auto r = setuptest::capture(io, [] { return setup::ensureDockerEngineAlpine(true, root); });
  EXPECT_EQ(r.status, "installed");
  EXPECT_EQ(r.detail, "engine installed; may need re-login for docker group");
  EXPECT_EQ(bin.Calls(), (calls{"apk add --no-cache docker docker-cli-compose", "apk add --no-cache docker docker-compose",
                                "rc-update add docker default", "rc-service docker start", "service docker start",
                                "addgroup bob docker"}));
}

// No service binary is on PATH and rc-service fails, so the daemon never starts. The step still
// returns installed with no error, but with a different detail and instructions for starting it by
// hand, and it adds nobody to the docker group.
TEST(AlpineDocker, DaemonThatDoesNotStartStillCountsAsInstalled) {
  FakeBin bin;
  bin.Add("apk");
  bin.Add("rc-update");
  bin.Add("rc-service", "exit 1");
  bin.Add("addgroup");
  ScopedEnv user("USER", "alice");
  captured io;
  auto r = setuptest::capture(io, [] { return setup::ensureDockerEngineAlpine(true, root); });
  EXPECT_EQ(r.status, "installed");
  EXPECT_EQ(r.detail, "installed \u2014 start docker service, then erp doctor / erp run dev");
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(contains(io.out, "Docker installed but daemon did not start: could not start docker via rc-service/service"));
  EXPECT_TRUE(contains(io.out, "  Start manually: rc-service docker start   (or: service docker start)"));
  for (const auto& call : bin.Calls()) EXPECT_EQ(call.find("addgroup"), std::string::npos);
}

// Unset, empty, blank and root values of USER all leave "rc-service docker start" as the last
// call: no addgroup runs.
TEST(AlpineDocker, NoGroupChangeForRootOrNoUser) {
  for (std::optional<std::string> user : {std::optional<std::string>(), std::optional<std::string>(""),
                                          std::optional<std::string>("  "), std::optional<std::string>("root")}) {
    FakeBin bin;
    bin.Add("apk");
    bin.Add("rc-update");
    bin.Add("rc-service");
    bin.Add("addgroup");
    ScopedEnv env("USER", user);
    captured io;
    auto r = setuptest::capture(io, [] { return setup::ensureDockerEngineAlpine(true, root); });
    EXPECT_EQ(r.status, "installed");
    EXPECT_EQ(bin.Calls().back(), "rc-service docker start");
  }
}

// addgroup would take a USER starting with "-" as one of its options: only a portable user name
// is passed, anything else is reported in a gray line, escaped.
TEST(AlpineDocker, GroupOnlyForAPortableUserName) {
  // Accepted names mix letters of either case, digits, ".", "_" and "-". Refused names are shown
  // quoted, with the escape byte written out as \x1b, while the non-ASCII bytes of the last case
  // appear unchanged inside the quotes.
  struct {
    std::string user;
    std::string added;  // the addgroup call, or empty when refused
    std::string gray;   // how the refused name is shown
  } cases[] = {
      {"alice", "addgroup alice docker", ""},
      {"a.l_i-ce9", "addgroup a.l_i-ce9 docker", ""},
      {"Bob", "addgroup Bob docker", ""},
      {"-oX", "", "\"-oX\""},
      {"--help", "", "\"--help\""},
      {"al ice", "", "\"al ice\""},
      {"alice;reboot", "", "\"alice;reboot\""},
      {"al\x1b[2Jice", "", "\"al\\x1b[2Jice\""},
      {"\xc3\xa9lise", "", "\"\xc3\xa9lise\""},
  };
  for (const auto& c : cases) {
    FakeBin bin;
    bin.Add("apk");
    bin.Add("rc-update");
    bin.Add("rc-service");
    bin.Add("addgroup");
    ScopedEnv env("USER", c.user);
    captured io;
    auto r = setuptest::capture(io, [] { return setup::ensureDockerEngineAlpine(true, root); });
    EXPECT_EQ(r.status, "installed") << c.user;
    EXPECT_EQ(r.detail, "engine installed; may need re-login for docker group");
    if (!c.added.empty()) {
      EXPECT_EQ(bin.Calls().back(), c.added);
      EXPECT_FALSE(contains(io.out, "Not adding USER"));
    } else {
      EXPECT_EQ(bin.Calls().back(), "rc-service docker start") << c.user;
      EXPECT_TRUE(contains(io.out, "Not adding USER " + c.gray +
                                       " to the docker group: not a user name (letters, digits, \".\", \"_\", "
                                       "\"-\", not first \"-\")"))
          << io.out;
      // The raw escape sequence from a refused name must never reach the output, only its escaped
      // text.
      EXPECT_EQ(io.out.find("\x1b[2J"), std::string::npos);
    }
  }
}

// apk is called as "apk add --no-cache docker X", so $4 is X. The first attempt
// (docker-cli-compose) exits 5, the fallback (docker-compose) exits 6, and 6 is what gets
// reported. The first run found no apk, so the count is 2.
TEST(AlpineDocker, BothApkAttemptsFailingAndDecline) {
  FakeBin bin;
  captured io;
  auto noApk = setuptest::capture(io, [] { return setup::ensureDockerEngineAlpine(true, root); });
  EXPECT_EQ(noApk.status, "fail");
  EXPECT_EQ(noApk.detail, "apk install failed");
  ASSERT_TRUE(noApk.err);
  EXPECT_EQ(noApk.err->text, "apk not found on PATH");

  bin.Add("apk", "[ \"$4\" = docker-compose ] && exit 6; exit 5");
  auto failed = setuptest::capture(io, [] { return setup::ensureDockerEngineAlpine(true, root); });
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err->text, "exit status 6") << "the second attempt's error";
  EXPECT_EQ(bin.Calls().size(), 2u);

  // Unlike Node.js, a declined Docker Engine is skipped with no error, and nothing more runs: the
  // call count stays 2.
  testsupport::ScopedStdin no("2\n");
  auto declined = setuptest::capture(io, [] { return setup::ensureDockerEngineAlpine(false, root); });
  EXPECT_EQ(declined.status, "skipped");
  EXPECT_EQ(declined.detail, "declined by user");
  EXPECT_FALSE(declined.err);
  EXPECT_TRUE(contains(io.out, "Install Docker Engine with apk (docker + docker-cli-compose)?"));
  EXPECT_EQ(bin.Calls().size(), 2u);
}

// Both helpers return an error instead of running anything when given an empty argument or package
// list.
TEST(RootCommands, EmptyArguments) {
  auto empty = setup::runRootCmd({}, root);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "empty command");
  auto none = setup::runApkAdd({}, root);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->text, "no packages");
}

// Each step runs on a terminal through runOnTerminal. USER is root, so no addgroup binary is
// needed. The spinner names the packages without --no-cache and is cleared before the next one
// starts, so the Docker step shows two spinners, one per apk attempt.
TEST(Alpine, TerminalSpinnersNameTheApkRuns) {
  auto onTerminal = [](auto step) {
    return setuptest::runOnTerminal([step] {
      FakeBin bin;
      bin.Add("apk", "case \" $* \" in *' docker-cli-compose '*) exit 1;; esac");
      bin.Add("rc-update");
      bin.Add("rc-service");
      ScopedEnv user("USER", "root");
      return setuptest::statusDetail(step());
    });
  };
  auto node = onTerminal([] { return setup::ensureNodeAlpine(true, root); });
  EXPECT_EQ(node.report, "installed|apk: nodejs npm");
  EXPECT_TRUE(setuptest::inOrder(node.screen, {" apk add nodejs npm\u2026", "\r\x1b[2K"})) << node.screen;
  auto docker = onTerminal([] { return setup::ensureDockerEngineAlpine(true, root); });
  EXPECT_EQ(docker.report, "installed|engine installed; may need re-login for docker group");
  EXPECT_TRUE(setuptest::inOrder(docker.screen, {" apk add docker docker-cli-compose\u2026", "\r\x1b[2K",
                                                 " apk add docker docker-compose\u2026", "\r\x1b[2K"}))
      << docker.screen;
}

}  // namespace
