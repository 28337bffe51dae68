// Loopback Node.js release host for the browser tests: prints its URL, serves until stdin closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "fixture_server.h"

int main(int argc, char** argv) {
  testsupport::FixtureServer host;
  testsupport::PublishLinuxNodeRelease(host, argc > 1 ? argv[1] : "v22.11.0");
  std::printf("%s\n", host.url().c_str());
  std::fflush(stdout);
  // The test holds our standard input open for as long as it needs the host.
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
