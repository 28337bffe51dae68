// Loopback Node.js release host for the browser tests: prints its URL, serves until stdin closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "fixture_server.h"
#include "support.h"
#include "utils/sys/sha256.h"

int main(int argc, char** argv) {
  const std::string version = argc > 1 ? argv[1] : "v22.11.0";
  const std::string file = "node-" + version + "-linux-x64.tar.xz";
  std::string tarball = testsupport::NodeTarball(version);
  sys::Sha256 sum;
  sum.Update(tarball);
  testsupport::FixtureServer host;
  host.Body("/dist/index.json", 200, "[{\"version\":\"" + version + "\",\"lts\":\"Jod\"}]", "application/json");
  host.Body("/dist/" + version + "/" + file, 200, tarball);
  host.Body("/dist/" + version + "/SHASUMS256.txt", 200, sum.HexDigest() + "  " + file + "\n", "text/plain");
  std::printf("%s\n", host.url().c_str());
  std::fflush(stdout);
  // The test holds our standard input open for as long as it needs the host.
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
