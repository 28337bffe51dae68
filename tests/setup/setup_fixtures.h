// Shared pieces of the setup tests: release-host fixtures, package builders, captured step runs.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fixture_server.h"
#include "ptyrun.h"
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

// Runs fn in a child whose standard streams are a terminal: the screen bytes and fn's report. The
// test process must have no other thread when it forks, so fn makes its own servers and fakes.
struct onTerminal {
  std::string screen;
  std::string report;
};

inline onTerminal runOnTerminal(const testsupport::ChildFn& fn) {
  testsupport::Pty pty(fn);
  pty.Wait();
  return {pty.Output(), pty.Report()};
}

// A step's status and detail as one text, for a child's report.
template <typename Result>
std::string statusDetail(const Result& r) {
  return r.status + "|" + r.detail;
}

// A step run on a terminal against a loopback host that publish fills, with TMPDIR in a fresh
// folder and a sudo that succeeds.
template <typename Publish, typename Step>
onTerminal stepOnTerminal(Publish publish, Step step) {
  return runOnTerminal([&] {
    releaseHost host;
    publish(host);
    testsupport::TempDir tmp;
    testsupport::ScopedEnv tmpdir("TMPDIR", tmp.path());
    testsupport::FakeBin bin;
    bin.Add("sudo");
    return statusDetail(step());
  });
}

// Whether the parts appear in s in this order.
inline bool inOrder(const std::string& s, std::initializer_list<std::string> parts) {
  size_t at = 0;
  for (const auto& part : parts) {
    at = s.find(part, at);
    if (at == std::string::npos) return false;
    at += part.size();
  }
  return true;
}

inline bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// s with every step's private folder name ("lumo-erp-installer-" and six characters) written WORK.
inline std::string workAs(std::string s) {
  const std::string prefix = "lumo-erp-installer-";
  for (size_t at = 0; (at = s.find(prefix, at)) != std::string::npos;) {
    s.replace(at, std::min(prefix.size() + 6, s.size() - at), "WORK");
    at += 4;
  }
  return s;
}

inline std::vector<std::string> workAs(std::vector<std::string> lines) {
  for (auto& line : lines) line = workAs(line);
  return lines;
}

// Names in a folder, sorted, but for the folders of the test's own helpers (fake programs).
inline std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && n.rfind("lumo-test-", 0) != 0) names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace setuptest
