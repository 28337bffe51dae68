// Shared pieces of the setup tests: release-host fixtures, package builders, captured step runs.
#pragma once

#include <functional>
#include <string>

#include "fixture_server.h"
#include "redirect.h"
#include "support.h"
#include "utils/sys/sha256.h"

namespace setuptest {

inline std::string sha256Hex(const std::string& data) {
  sys::Sha256 d;
  d.Update(data);
  return d.HexDigest();
}

// A loopback release host that the setup code is pointed at for the object's lifetime.
struct releaseHost {
  testsupport::FixtureServer srv;
  testsupport::ScopedEnv node{"LUMO_TEST_NODE_DIST_URL", srv.url()};
  testsupport::ScopedEnv docker{"LUMO_TEST_DOCKER_DOWNLOAD_URL", srv.url()};

  // Publishes one LTS release holding file with content, and its SHASUMS256.txt line.
  void publishNode(const std::string& version, const std::string& file, const std::string& content) {
    srv.Body("/dist/index.json", 200,
             "[{\"version\":\"v99.0.0\",\"lts\":false},{\"version\":\"" + version + "\",\"lts\":\"Iron\"}]",
             "application/json");
    srv.Body("/dist/" + version + "/" + file, 200, content);
    srv.Body("/dist/" + version + "/SHASUMS256.txt", 200,
             sha256Hex("other") + "  node-" + version + "-other.tar.gz\n" + sha256Hex(content) + "  " + file + "\n",
             "text/plain");
  }
};

// A real xz tarball of a Node.js release folder holding bin/node and a marker file.
inline std::string nodeTarball(const std::string& version) {
  testsupport::TempDir work;
  std::string top = "node-" + version + "-linux-x64";
  testsupport::RunProgram({"/bin/mkdir", "-p", work.file(top + "/bin")});
  testsupport::WriteFile(work.file(top + "/bin/node"), "#!/bin/sh\necho " + version + "\n", 0755);
  testsupport::WriteFile(work.file(top + "/MARKER"), "from the tarball");
  auto r = testsupport::RunProgram({"/usr/bin/tar", "-cJf", work.file("pkg.tar.xz"), "-C", work.path(), top});
  if (r.status != 0) throw std::runtime_error("tar failed: " + r.err);
  return testsupport::ReadFile(work.file("pkg.tar.xz"));
}

// What a step printed on standard output and standard error while it ran.
struct captured {
  std::string out;
  std::string err;
};

template <typename Fn>
auto capture(captured& into, Fn fn) {
  testsupport::CaptureFd out(1), err(2);
  auto r = fn();
  into.out = out.Stop();
  into.err = err.Stop();
  return r;
}

inline bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

}  // namespace setuptest
