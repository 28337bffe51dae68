// The global npm install of the CLI package and its single retry through sudo.
#include "installer/npm_install.h"

#include <gtest/gtest.h>

#include "tests/support/ptyrun.h"
#include "tests/support/support.h"

namespace installer {
namespace {

const std::string kSpec = "@lumo-erp/cli@1.2.3";

std::string fields(const Step& s) { return s.Name + "|" + s.Status + "|" + s.Detail + "|" + s.Error; }

TEST(InstallCLIPackage, RunsNpmThenRetriesOnceThroughSudo) {
  struct Case {
    std::string name;
    std::string npm;   // body of the fake npm; empty: no npm on PATH
    std::string sudo;  // body of the fake sudo; empty: no sudo on PATH
    std::string step;
    std::string out;
    int calls;  // lines in the fake programs' log
  };
  // The npm fake fails its first run the given way and succeeds from then on.
  auto firstFails = [](const std::string& how) {
    return "echo npm-out; if [ -e \"$0.tried\" ]; then exit 0; fi; : > \"$0.tried\"; " + how;
  };
  const std::string installing = "Installing " + kSpec + "…\n";
  const std::string retrying = "Retrying with sudo…\n";
  const std::string runAsRoot = "echo sudo-out; exec \"$@\"";
  const std::string ok = "@lumo-erp/cli|installed|" + kSpec + "|";
  Case cases[] = {
      {"no npm", "", runAsRoot,
       "@lumo-erp/cli|fail|npm not found on PATH|exec: \"npm\": executable file not found in $PATH", "", 0},
      {"first run", "echo npm-out", runAsRoot, ok, installing + "npm-out\n", 1},
      {"exit 243 then sudo", firstFails("exit 243"), runAsRoot, ok,
       installing + "npm-out\n" + retrying + "sudo-out\nnpm-out\n", 3},
      {"signal then sudo", firstFails("kill -9 $$"), runAsRoot, ok,
       installing + "npm-out\n" + retrying + "sudo-out\nnpm-out\n", 3},
      {"both fail", "echo npm-out; exit 3", "echo sudo-out; exit 1",
       "@lumo-erp/cli|fail|npm install -g failed|exit status 1", installing + "npm-out\n" + retrying + "sudo-out\n", 2},
      {"no sudo", "exit 1", "",
       "@lumo-erp/cli|fail|npm install -g failed|exec: \"sudo\": executable file not found in $PATH",
       installing + retrying, 1},
  };
  for (const auto& c : cases) {
    testsupport::FakeBin bin;
    if (!c.npm.empty()) bin.Add("npm", c.npm);
    if (!c.sudo.empty()) bin.Add("sudo", c.sudo);
    auto r = testsupport::RunPiped([] { return fields(InstallCLIPackage(kSpec, true)); });
    EXPECT_EQ(r.report, c.step) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    std::vector<std::string> want = {"npm install -g " + kSpec, "sudo " + bin.path("npm") + " install -g " + kSpec,
                                     "npm install -g " + kSpec};
    if (c.name == "both fail" || c.name == "no sudo") want.resize(2);
    want.resize(static_cast<size_t>(c.calls));
    EXPECT_EQ(bin.Calls(), want) << c.name;
  }
}

}  // namespace
}  // namespace installer
