// Tests of the pipeline records, the status collection and the CLI lookup.
#include "installer/pipeline.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "cli/setup/detect.h"
#include "tests/support/support.h"
#include "utils/envcheck/disk.h"
#include "utils/sys/fs.h"

namespace installer {

namespace {

using testsupport::FakeBin;
using Calls = std::vector<std::string>;

// The key set of a JSON object, so the tests can check which keys are present whatever their
// order.
std::set<std::string> keys(const nlohmann::json& j) {
  std::set<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.insert(it.key());
  return out;
}

// A Step writes "error" only when Error is non-empty, but it writes "detail" even when that is
// empty.
TEST(StepJson, ErrorOnlyWhenSet) {
  nlohmann::json plain = Step{"Node.js", "ok", "v20.11.1", ""};
  EXPECT_EQ(keys(plain), (std::set<std::string>{"name", "status", "detail"}));
  EXPECT_EQ(plain["name"], "Node.js");
  EXPECT_EQ(plain["status"], "ok");
  EXPECT_EQ(plain["detail"], "v20.11.1");

  nlohmann::json failed = Step{"@lumo-erp/cli", "fail", "", "exit status 1"};
  EXPECT_EQ(keys(failed), (std::set<std::string>{"name", "status", "detail", "error"}));
  EXPECT_EQ(failed["detail"], "");
  EXPECT_EQ(failed["error"], "exit status 1");
}

// Unlike Step, StatusSnapshot writes all ten keys even for a default value, with the flags as JSON
// booleans and the strings empty.
TEST(StatusSnapshotJson, EveryKeyAlwaysWritten) {
  nlohmann::json empty = StatusSnapshot{};
  EXPECT_EQ(keys(empty), (std::set<std::string>{"platform", "nodeOk", "nodeDetail", "dockerOk", "dockerDetail",
                                                "dockerName", "diskOk", "diskDetail", "cliOnPath", "cliPath"}));
  EXPECT_TRUE(empty["nodeOk"].is_boolean());
  EXPECT_EQ(empty["cliPath"], "");

  // Fields in declaration order: platform, Node ok and detail, Docker ok, detail and name, disk ok
  // and detail, CLI on path and its path.
  StatusSnapshot s{"linux/amd64 (debian)", true, "v20.11.1", false, "docker CLI present", "Docker Desktop",
                   true, "9.0GB free on / (need ≥ 4.2GB)", true, "/usr/bin/lumo-erp"};
  nlohmann::json j = s;
  EXPECT_EQ(j, nlohmann::json::parse(R"json({"platform":"linux/amd64 (debian)","nodeOk":true,"nodeDetail":"v20.11.1",
    "dockerOk":false,"dockerDetail":"docker CLI present","dockerName":"Docker Desktop","diskOk":true,
    "diskDetail":"9.0GB free on / (need ≥ 4.2GB)","cliOnPath":true,"cliPath":"/usr/bin/lumo-erp"})json"));
}

// ordered_json keeps insertion order, so dump() shows the keys in the order the conversion writes
// them, which is field order.
TEST(RecordJson, KeysInFieldOrder) {
  nlohmann::ordered_json step = Step{"@lumo-erp/cli", "fail", "npm install -g failed", "exit status 1"};
  EXPECT_EQ(step.dump(),
            R"({"name":"@lumo-erp/cli","status":"fail","detail":"npm install -g failed","error":"exit status 1"})");
  nlohmann::ordered_json ok = Step{"Node.js", "ok", "v20.11.1", ""};
  EXPECT_EQ(ok.dump(), R"({"name":"Node.js","status":"ok","detail":"v20.11.1"})");
  nlohmann::ordered_json snap = StatusSnapshot{"darwin/arm64", true, "v20.11.1", false, "docker CLI present",
                                               "Docker Desktop", false, "could not read free space", false, ""};
  EXPECT_EQ(snap.dump(),
            R"({"platform":"darwin/arm64","nodeOk":true,"nodeDetail":"v20.11.1","dockerOk":false,)"
            R"("dockerDetail":"docker CLI present","dockerName":"Docker Desktop","diskOk":false,)"
            R"("diskDetail":"could not read free space","cliOnPath":false,"cliPath":""})");
}

// With an empty fake folder no probe program runs at all, and the disk need reads 8.0GB. With
// Docker found (next test) it reads 4.2GB instead.
TEST(CollectStatus, NothingInstalled) {
  FakeBin bin;
  StatusSnapshot s = CollectStatus();
  EXPECT_EQ(s.Platform, setup::DetectPlatform().String());
  EXPECT_FALSE(s.NodeOK);
  EXPECT_EQ(s.NodeDetail, "not installed — run: erp setup");
  EXPECT_FALSE(s.DockerOK);
  EXPECT_EQ(s.DockerDetail, "not installed — run: erp setup");
  EXPECT_EQ(s.DockerName, setup::DockerComponentName());
  // ASSERT guards the substring check below: an unreadable disk gives a detail with no "free on /"
  // text.
  ASSERT_NE(s.DiskDetail, "could not read free space");
  EXPECT_NE(s.DiskDetail.find(" free on / (need ≥ 8.0GB)"), std::string::npos) << s.DiskDetail;
  EXPECT_FALSE(s.CLIOnPath);
  EXPECT_EQ(s.CLIPath, "");
  EXPECT_EQ(bin.Calls(), Calls{});
}

// A readable disk makes node -v, docker version and docker info run twice in the same order. A
// docker whose "version" succeeds but whose "info" fails still counts as OK, as installed with the
// engine not running.
TEST(CollectStatus, ProbesTwiceInOrderWhenTheDiskIsReadable) {
  FakeBin bin;
  bin.Add("node", "echo v20.11.1");
  bin.Add("docker", "[ \"$1\" = version ]");  // the client answers, the engine does not
  StatusSnapshot s = CollectStatus();
  EXPECT_EQ(bin.Calls(), (Calls{"node -v", "docker version", "docker info", "node -v", "docker version",
                                "docker info"}));
  EXPECT_TRUE(s.NodeOK);
  EXPECT_EQ(s.NodeDetail, "v20.11.1");
  EXPECT_TRUE(s.DockerOK);
  EXPECT_EQ(s.DockerDetail, "installed (engine not running)");
  EXPECT_NE(s.DiskDetail.find(" free on / (need ≥ 4.2GB)"), std::string::npos) << s.DiskDetail;
}

TEST(CollectStatus, UnreadableDiskProbesOnce) {
  FakeBin bin;
  bin.Add("node", "echo v20.11.1");
  bin.Add("docker", "exit 0");
  // collectStatusWith takes the disk check as a function. A FreeResult carrying an error gives
  // "could not read free space", and then the probes run only once.
  StatusSnapshot s = collectStatusWith([] {
    return envcheck::checkDiskSpaceWith(envcheck::FreeResult{0, sys::Error{"input/output error", nullptr}});
  });
  EXPECT_EQ(bin.Calls(), (Calls{"node -v", "docker version", "docker info"}));
  EXPECT_FALSE(s.DiskOK);
  EXPECT_EQ(s.DiskDetail, "could not read free space");
  EXPECT_TRUE(s.NodeOK);
  // A docker that exits 0 for both version and info gives "engine ready".
  EXPECT_EQ(s.DockerDetail, "engine ready");
}

// A version below 18 gives NodeOK false with a warning suffix. A node that fails still counts as
// OK, with its stderr as the detail, or its path when it printed nothing.
TEST(CollectStatus, NodeTexts) {
  struct Case {
    const char* body;
    bool ok;
    const char* detail;  // empty: the program's path
  } cases[] = {
      {"echo v16.20.2", false, "v16.20.2 (warning: CLI expects Node 18+)"},
      {"echo 'cannot open libnode' >&2; exit 1", true, "cannot open libnode"},
      {"exit 1", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeBin bin;
    bin.Add("node", c.body);
    StatusSnapshot s = CollectStatus();
    EXPECT_EQ(s.NodeOK, c.ok);
    EXPECT_EQ(s.NodeDetail, *c.detail ? c.detail : bin.path("node"));
  }
}

// The names are tried as lumo-erp, erp, virel-erp, and the first one present wins. MustLookPath
// gives empty text when one is found and the hint otherwise. Nothing is executed during the
// lookup.
TEST(FindCLI, NamesTriedInOrder) {
  struct Case {
    std::vector<std::string> present;
    const char* want;  // empty: not found
  } cases[] = {
      {{}, ""},
      {{"virel-erp"}, "virel-erp"},
      {{"erp", "virel-erp"}, "erp"},
      {{"lumo-erp", "erp", "virel-erp"}, "lumo-erp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    FakeBin bin;
    for (const auto& name : c.present) bin.Add(name);
    CLILookup got = findCLI();
    // An empty want means the row expects nothing to be found.
    bool found = *c.want != '\0';
    EXPECT_EQ(got.found, found);
    EXPECT_EQ(got.path, found ? bin.path(c.want) : "");
    EXPECT_EQ(sys::TextOf(MustLookPath()),
              found ? "" : "lumo-erp not found on PATH after install; open a new shell or add npm global bin to PATH");
    EXPECT_EQ(bin.Calls(), Calls{});
  }
}

// The relative PATH entry "bin" would reach a real lumo-erp from the working directory but is
// skipped, so the lookup falls to virel-erp in the absolute fake folder.
TEST(FindCLI, RelativePathEntryDoesNotCount) {
  testsupport::TempDir tmp;
  ASSERT_FALSE(sys::MkdirAll(tmp.file("bin"), 0755));
  testsupport::WriteFile(tmp.file("bin/lumo-erp"), "#!/bin/sh\n", 0755);
  FakeBin bin;
  bin.Add("virel-erp");
  testsupport::ScopedCwd cwd(tmp.path());
  testsupport::ScopedEnv path("PATH", "bin:" + bin.dir());
  EXPECT_EQ(findCLI().path, bin.path("virel-erp"));
}

// Returns a unchanged, spaces included, when it holds any non-whitespace character. Otherwise it
// returns b as is, even a blank b: "\t\n" and " " give " ".
TEST(FirstNonEmpty, BlankFirstGivesTheSecond) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {"   ", "npm install -g failed", "npm install -g failed"},
      {" x ", "detail", " x "},
      {"", "", ""},
      {"\t\n", " ", " "},
      {"exit status 1", "", "exit status 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(firstNonEmpty(c.a, c.b), c.want) << '"' << c.a << '"';
}

}  // namespace
}  // namespace installer
