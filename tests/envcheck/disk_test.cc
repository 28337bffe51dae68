// Tests of the disk budget: sizes for people, the four budgets and the unreadable disk.
#include "utils/envcheck/disk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/support.h"
#include "utils/sys/fs.h"

namespace envcheck {
namespace {

using testsupport::FakeBin;
using Calls = std::vector<std::string>;

// The cases pin the format: zero and any negative value print "0B", and bytes below 1024 print as
// a whole number. Larger values print with one decimal in the largest unit they reach, and the
// unit is picked before rounding. So 1048575 is 1023.999 KB and prints "1024.0KB", not "1.0MB".
// The int64 maximum is 7.99999 EB and rounds up to "8.0EB".
TEST(HumanBytes, UnitsRoundingAndLimits) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {-5, "0B"},
      {std::numeric_limits<int64_t>::min(), "0B"},
      {0, "0B"},
      {1023, "1023B"},
      {1024, "1.0KB"},
      {1280, "1.2KB"},  // an exact tie rounds to the even tenth
      {1536, "1.5KB"},
      {1792, "1.8KB"},
      {1048575, "1024.0KB"},
      {1048576, "1.0MB"},
      {1073741824, "1.0GB"},
      {3221225472, "3.0GB"},
      {1099511627776, "1.0TB"},
      {1125899906842624, "1.0PB"},
      {1152921504606846976, "1.0EB"},
      {std::numeric_limits<int64_t>::max(), "8.0EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.n), c.want) << c.n;
}

// The fake node only echoes the given string. The fake docker returns the same exit code for every
// subcommand.
void addNode(FakeBin& bin, const std::string& version) { bin.Add("node", "echo " + version); }
void addDocker(FakeBin& bin, bool works) { bin.Add("docker", works ? "exit 0" : "exit 1"); }

// The cases show that a missing node adds 838860800 bytes (5343543296 - 4504682496) and a failing
// docker adds 3221225472; together they give 8564768768. The smallest budget renders as 4504682496
// / 1073741824 ≈ 4.195, so "4.2GB".
TEST(CheckDiskSpace, FourBudgetsAndFreeEqualToTheBudget) {
  struct Case {
    bool node, dockerWorks;
    int64_t required;
    const char* rendered;
  } cases[] = {
      {true, true, 4504682496, "4.2GB"},
      {false, true, 5343543296, "5.0GB"},
      {true, false, 7725907968, "7.2GB"},
      {false, false, 8564768768, "8.0GB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rendered);
    FakeBin bin;
    if (c.node) addNode(bin, "v20.11.1");
    addDocker(bin, c.dockerWorks);
    // Passing the free-space result in directly keeps the real disk out of the test. Giving
    // exactly the budget shows that equal free space is enough.
    DiskStatus st = checkDiskSpaceWith(FreeResult{c.required, std::nullopt});
    EXPECT_EQ(st.Path, "/");
    EXPECT_EQ(st.Free, c.required);
    EXPECT_EQ(st.Required, c.required);
    EXPECT_TRUE(st.OK);
    EXPECT_FALSE(st.Err);
    EXPECT_EQ(st.Detail, std::string(c.rendered) + " free on / (need ≥ " + c.rendered + ")");

    // One byte short is a shortage.
    DiskStatus shortOne = checkDiskSpaceWith(FreeResult{c.required - 1, std::nullopt});
    EXPECT_FALSE(shortOne.OK);
    ASSERT_TRUE(shortOne.Err);
  }
}

// With the fake bin empty neither probe finds a program, so the largest budget applies. 3221225472
// bytes render as "3.0GB", and the error text repeats both figures and the path.
TEST(CheckDiskSpace, ShortageWithNothingInstalled) {
  FakeBin bin;
  DiskStatus st = checkDiskSpaceWith(FreeResult{3221225472, std::nullopt});
  EXPECT_FALSE(st.OK);
  EXPECT_EQ(st.Free, 3221225472);
  EXPECT_EQ(st.Required, 8564768768);
  EXPECT_EQ(st.Detail, "3.0GB free on / (need ≥ 8.0GB)");
  ASSERT_TRUE(st.Err);
  EXPECT_EQ(st.Err->text, "not enough free disk: have 3.0GB, need at least 8.0GB on /");
}

// A node reporting v16 is below the CLI's minimum but still counts as present, so the smallest
// budget stays. The call list shows node -v first, then docker version and docker info, each run
// once.
TEST(CheckDiskSpace, ProbesNodeThenDockerOnce) {
  FakeBin bin;
  addNode(bin, "v16.20.2");  // below the minimum still counts as installed
  addDocker(bin, true);
  DiskStatus st = checkDiskSpaceWith(FreeResult{1, std::nullopt});
  EXPECT_EQ(st.Required, 4504682496);
  EXPECT_EQ(bin.Calls(), (Calls{"node -v", "docker version", "docker info"}));
}

// When reading free space fails, the check returns at once. Required stays 0, no program runs, and
// the error text passes through unchanged.
TEST(CheckDiskSpace, UnreadableFreeSpaceRunsNoProbe) {
  FakeBin bin;
  addNode(bin, "v20.11.1");
  addDocker(bin, true);
  DiskStatus st = checkDiskSpaceWith(FreeResult{0, sys::Error{"permission denied", nullptr}});
  EXPECT_EQ(st.Path, "/");
  EXPECT_EQ(st.Free, 0);
  EXPECT_EQ(st.Required, 0);
  EXPECT_FALSE(st.OK);
  EXPECT_EQ(st.Detail, "could not read free space");
  ASSERT_TRUE(st.Err);
  EXPECT_EQ(st.Err->text, "permission denied");
  EXPECT_EQ(bin.Calls(), Calls{});
}

// A Docker.app folder with no docker CLI on PATH adds the same Docker share as a failing docker.
// With node present, that gives the 7725907968 budget.
TEST(CheckDiskSpace, DockerCliMissingWithTheApplicationNeedsAnInstall) {
  testsupport::TempDir tmp;
  FakeBin bin;
  addNode(bin, "v20.11.1");
  ASSERT_FALSE(sys::MkdirAll(tmp.file("Docker.app"), 0755));
  DockerDesktopStatus docker = checkDockerDesktopAt(tmp.file("Docker.app"));
  ASSERT_EQ(docker.Detail, "installed but CLI not on PATH");
  EXPECT_EQ(requiredBytes(CheckNode(), docker), 7725907968);
}

// Measures the real root file system; the empty fake bin makes the budget the full 8564768768.
TEST(CheckDiskSpace, MeasuresTheRootFileSystem) {
  FakeBin bin;
  EXPECT_EQ(DiskCheckPath(), "/");
  DiskStatus st = CheckDiskSpace();
  // Only the read failure stops the test. A real shortage also sets Err and is allowed; the OK
  // check below covers it.
  ASSERT_FALSE(st.Err && st.Detail == "could not read free space") << st.Err->text;
  EXPECT_EQ(st.Path, "/");
  EXPECT_GT(st.Free, 0);
  EXPECT_EQ(st.Required, 8564768768);
  EXPECT_EQ(st.Detail, HumanBytes(st.Free) + " free on / (need ≥ 8.0GB)");
  EXPECT_EQ(st.OK, st.Free >= st.Required);
}

// For a path that does not exist, FreeBytes returns 0 bytes together with the error text.
TEST(FreeBytes, ReadsTheRootAndReportsAMissingPath) {
  FreeResult root = FreeBytes("/");
  EXPECT_FALSE(root.err);
  EXPECT_GT(root.bytes, 0);
  testsupport::TempDir tmp;
  FreeResult missing = FreeBytes(tmp.file("missing"));
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err->text, "no such file or directory");
  EXPECT_EQ(missing.bytes, 0);
}

}  // namespace
}  // namespace envcheck
