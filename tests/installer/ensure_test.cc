// The ensure steps: the setup layer's Node.js and Docker steps as Step records.
#include "installer/ensure.h"

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace installer {
namespace {

// Each case puts a fake node that prints the version on PATH, with a fake sudo beside it. The only
// recorded call must be "node -v", so a present Node never leads to an install, even with sudo
// available. An old major version gives "warn" with the reason in the detail, not "fail".
TEST(EnsureSteps, PresentNodeIsOkOrWarnAndNothingIsInstalled) {
  struct {
    std::string version;
    std::string status, detail;
  } cases[] = {
      {"v20.11.1", "ok", "v20.11.1"},
      {"v16.20.2", "warn", "v16.20.2 (CLI expects Node 18+)"},
  };
  for (const auto& c : cases) {
    testsupport::FakeBin bin;
    bin.Add("node", "echo " + c.version);
    bin.Add("sudo");
    Step s = EnsureNode(true);
    EXPECT_EQ(s.Name, "Node.js");
    EXPECT_EQ(s.Status, c.status);
    EXPECT_EQ(s.Detail, c.detail);
    EXPECT_EQ(s.Error, "");
    EXPECT_EQ(bin.Calls(), std::vector<std::string>{"node -v"}) << c.version;
  }
}

TEST(EnsureSteps, FailedDockerInstallCarriesTheStepNameDetailAndError) {
  testsupport::FakeBin bin;  // no docker anywhere
  // The download host is port 9 on loopback, so the install fails without a real download and the
  // error must name that address. TMPDIR points at a fresh folder for whatever the step writes as
  // temporary files.
  testsupport::ScopedEnv host("LUMO_TEST_DOCKER_DOWNLOAD_URL", "http://127.0.0.1:9");
  testsupport::TempDir tmp;
  testsupport::ScopedEnv tmpdir("TMPDIR", tmp.path());
  Step s = EnsureDocker(true);
  EXPECT_EQ(s.Name, "Docker Desktop");
  EXPECT_EQ(s.Status, "fail");
  EXPECT_FALSE(s.Detail.empty());
  EXPECT_NE(s.Error.find("127.0.0.1:9"), std::string::npos) << s.Error;
}

}  // namespace
}  // namespace installer
