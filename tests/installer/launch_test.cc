// Handing the process over to the installed CLI, in a child process so the hand-over is real.
#include "installer/launch.h"

#include <gtest/gtest.h>

#include "tests/support/ptyrun.h"
#include "tests/support/support.h"

namespace installer {
namespace {

TEST(LaunchCLI, NoCLIOnPathIsAnErrorAndPrintsNothing) {
  testsupport::FakeBin bin;
  auto r = testsupport::RunPiped([] { return sys::TextOf(LaunchCLI({"run"})); });
  EXPECT_EQ(r.report, "lumo-erp not found on PATH");
  EXPECT_EQ(r.out, "");
}

// The CLI is /bin/sh under one of its names: "sh -c script" sees its own argv[0] as $0.
TEST(LaunchCLI, PrintsTheListAndExecsTheCLIByItsFullPath) {
  struct {
    std::string name;
    std::vector<std::string> args;
    std::string printed;  // between the brackets
    std::string out;      // what the CLI printed
  } cases[] = {
      {"lumo-erp", {"-c", "printf '<%s>' \"$0\" \"$@\"", "x", "a b", ""},
       "-c printf '<%s>' \"$0\" \"$@\" x a b ", "<x><a b><>"},
      {"virel-erp", {"-c", "printf '<%s>' \"$0\""}, "-c printf '<%s>' \"$0\"", "<{path}>"},
      {"erp", {"-c", "printf '<%s>' \"$0\"; exit 3"}, "-c printf '<%s>' \"$0\"; exit 3", "<{path}>"},
  };
  for (const auto& c : cases) {
    testsupport::FakeBin bin;
    bin.Link(c.name, "/bin/sh");
    std::string path = bin.path(c.name);
    auto r = testsupport::RunPiped([&] { return sys::TextOf(LaunchCLI(c.args)); });
    std::string want = c.out;
    if (size_t at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, path);
    EXPECT_EQ(r.out, "Launching " + path + " [" + c.printed + "]…\n" + want) << c.name;
    EXPECT_EQ(r.report, "") << c.name;  // the child was replaced: nothing came back
    EXPECT_EQ(r.status, c.name == "erp" ? 3 : 0) << c.name;
  }
}

TEST(LaunchCLI, NoArgumentsGiveHelp) {
  testsupport::FakeBin bin;
  bin.Add("lumo-erp", "echo \"cli $*\"");
  auto r = testsupport::RunPiped([] { return sys::TextOf(LaunchCLI({})); });
  EXPECT_EQ(r.out, "Launching " + bin.path("lumo-erp") + " [help]…\ncli help\n");
}

TEST(LaunchCLI, AFailedHandOverReturnsTheSystemError) {
  testsupport::FakeBin bin;
  testsupport::WriteFile(bin.path("lumo-erp"), "not a program\n", 0755);  // no #! line
  auto r = testsupport::RunPiped([] { return sys::TextOf(LaunchCLI({"x"})); });
  EXPECT_EQ(r.out, "Launching " + bin.path("lumo-erp") + " [x]…\n");
  EXPECT_NE(r.report.find("exec format error"), std::string::npos) << r.report;
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace installer
