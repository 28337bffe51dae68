// A TMPDIR that other users can change is refused before a step asks the release host anything.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include "cli/setup/docker_desktop.h"
#include "cli/setup/node.h"
#include "setup_fixtures.h"

namespace {

using setuptest::captured;
using testsupport::ScopedEnv;
using testsupport::TempDir;

const setup::Platform linuxAmd64{"linux", "amd64", "ubuntu", "debian"};

TEST(TmpdirFirst, AnUnsafeTmpdirIsRefusedBeforeAnyRequest) {
  struct {
    std::string name;
    std::function<setup::stepResult()> step;
  } cases[] = {
      {"Node.js", [] { return setup::ensureNode(true, linuxAmd64); }},
      {"Docker Desktop", [] { return setup::ensureDockerDesktop(true, linuxAmd64); }},
  };
  for (const auto& c : cases) {
    setuptest::releaseHost host;
    host.publishNode("v20.99.0", "node-v20.99.0-linux-x64.tar.xz", "package");
    host.srv.Body("/linux/main/amd64/docker-desktop-amd64.deb", 200, "package");
    TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
    ScopedEnv tmpdir("TMPDIR", tmp.path());
    testsupport::FakeBin bin;  // no node, no docker, no sudo: nothing is found or run
    captured io;
    setup::stepResult r = setuptest::capture(io, c.step);
    EXPECT_EQ(r.status, "fail") << c.name;
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_EQ(r.err->text, "TMPDIR " + tmp.path() + " is writable by other users") << c.name;
    EXPECT_EQ(host.srv.TotalHits(), 0) << c.name << ": index.json " << host.srv.Hits("/dist/index.json");
    EXPECT_EQ(setuptest::entries(tmp.path()), std::vector<std::string>{}) << c.name;
  }
}

}  // namespace
