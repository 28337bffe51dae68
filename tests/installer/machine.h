// A prepared machine for black-box runs of the installer: fake programs and a private npm prefix.
#pragma once

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "session.h"
#include "support.h"

namespace testsupport {

class Machine {
 public:
  Machine() : bin_(true) {}

  // The real Node.js and npm, reachable through the fake folder.
  void RealNodeAndNpm() {
    bin_.Link("node", "/usr/bin/node");
    bin_.Link("npm", "/usr/bin/npm");
  }
  // A fake npm whose global install succeeds and puts a lumo-erp that prints its arguments on PATH.
  void FakeNpmInstallingCLI() {
    bin_.Add("npm", "printf '#!/bin/sh\\necho \"fake-cli $*\"\\nexit 7\\n' > '" + bin_.path("lumo-erp") +
                        "'\n/bin/chmod +x '" + bin_.path("lumo-erp") + "'");
  }
  FakeBin& bin() { return bin_; }
  const std::string& dir() const { return tmp_.path(); }
  std::string fixturePackage() const { return SourcePath("tests/fixtures/cli-package"); }
  std::string npmPrefixBin() const { return tmp_.path() + "/prefix/bin"; }

  // Runs the installer with args to its end, with input on standard input.
  ProcessResult Run(const std::vector<std::string>& args, const std::string& input = "") {
    return RunProgram(argv(args), input, env());
  }
  // Starts the installer for a conversation over pipes.
  std::unique_ptr<Session> Start(const std::vector<std::string>& args) {
    return std::make_unique<Session>(argv(args), env());
  }
  std::vector<std::string> argv(const std::vector<std::string>& args) const {
    std::vector<std::string> out = {InstallerExe()};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  // PATH is the fake folder, then the npm prefix's bin.
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> env = {
        {"PATH", bin_.dir() + ":" + npmPrefixBin()},
        {"TMPDIR", tmp_.path()},
        {"HOME", tmp_.path()},
        {"NPM_CONFIG_PREFIX", tmp_.path() + "/prefix"},
        // npm reads its env settings case-blind: an inherited lower-case prefix must not win.
        {"npm_config_prefix", tmp_.path() + "/prefix"},
        {"NPM_CONFIG_CACHE", tmp_.path() + "/npm-cache"},
        {"NPM_CONFIG_UPDATE_NOTIFIER", "false"},
        {"NPM_CONFIG_AUDIT", "false"},
        {"NPM_CONFIG_FUND", "false"},
        // Unreachable release hosts: nothing here may download for real.
        {"LUMO_TEST_NODE_DIST_URL", "http://127.0.0.1:9"},
        {"LUMO_TEST_DOCKER_DOWNLOAD_URL", "http://127.0.0.1:9"},
    };
    for (const auto& [k, v] : extraEnv) env[k] = v;
    return env;
  }
  std::map<std::string, std::string> extraEnv;

 private:
  TempDir tmp_;
  FakeBin bin_;
};

// Lines of a text, without their line ends.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace testsupport
