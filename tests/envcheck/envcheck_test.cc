// Tests of the Node.js and Docker probes against fake programs on a temporary PATH.
#include "utils/envcheck/envcheck.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/support.h"
#include "utils/sys/fs.h"

namespace envcheck {
namespace {

using testsupport::FakeBin;
using testsupport::TempDir;
using Calls = std::vector<std::string>;

// The cases fix the parsing rule. Surrounding whitespace is dropped, then one leading "v" and
// after it one leading "V" may be removed, so "vV20" parses but "Vv20" and "vv20" do not. The text
// before the first dot must be a whole signed decimal number in int64 range. Anything else gives
// 0: an empty field, trailing letters, an inner space, or one past either limit.
TEST(ParseNodeMajor, ReadsTheMajorBeforeTheFirstDot) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"v20.11.1", 20},
      {"20.11.1", 20},
      {"  v18.0.0\n", 18},
      {"V20.1.0", 20},
      {"vV20.1.0", 20},
      {"Vv20.1.0", 0},
      {"vv20.1.0", 0},
      {"-3.1.0", -3},
      {"+18.2", 18},
      {"v+18", 18},
      {".5.0", 0},
      {"", 0},
      {"   ", 0},
      {"v", 0},
      {"vV", 0},
      {"+", 0},
      {"-.1", 0},
      {"abc", 0},
      {"18abc", 0},
      {"v 18.1", 0},
      {"0.12.18", 0},
      {"16", 16},
      {"12345678901234567890.1.2", 0},
      {"9223372036854775807.0", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808.0", 0},
      {"-9223372036854775808.0", std::numeric_limits<int64_t>::min()},
      {"-9223372036854775809", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseNodeMajor(c.in), c.want) << '"' << c.in << '"';
}

// Each fake node body runs once as "node -v". Version holds the trimmed output even when the
// program fails, and uses the stderr text when that is all there is. Major is parsed only from a
// successful run, so "fails after a version" keeps major 0. BelowMin is true for 16 but false for
// a zero major, so v0.12.18 and unparsed output carry no warning. With no output at all, the
// detail falls back to the program's path.
TEST(CheckNode, StatusAndDetailPerOutput) {
  struct Case {
    const char* name;
    const char* body;
    const char* version;
    int64_t major;
    bool belowMin;
    const char* detail;  // "$PATH" stands for the fake's path
  } cases[] = {
      {"current", "echo v20.11.1", "v20.11.1", 20, false, "v20.11.1"},
      {"old", "echo v16.20.2", "v16.20.2", 16, true, "v16.20.2 (warning: CLI expects Node 18+)"},
      {"zero major", "echo v0.12.18", "v0.12.18", 0, false, "v0.12.18"},
      {"unreadable", "echo abc", "abc", 0, false, "abc"},
      {"fails with message", "echo '  node: broken lib' >&2; exit 3", "node: broken lib", 0, false,
       "node: broken lib"},
      {"fails after a version", "echo v16.0.0; exit 1", "v16.0.0", 0, false, "v16.0.0"},
      {"killed", "kill -9 $$", "", 0, false, "$PATH"},
      {"silent", "exit 0", "", 0, false, "$PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBin bin;
    bin.Add("node", c.body);
    NodeStatus st = CheckNode();
    EXPECT_TRUE(st.Installed);
    EXPECT_EQ(st.Path, bin.path("node"));
    EXPECT_EQ(st.Version, c.version);
    EXPECT_EQ(st.Major, c.major);
    EXPECT_EQ(st.BelowMin, c.belowMin);
    // "$PATH" in the table is swapped for the fake's full path before comparing.
    EXPECT_EQ(st.DetailString(), std::string(c.detail) == "$PATH" ? bin.path("node") : c.detail);
    EXPECT_EQ(bin.Calls(), Calls{"node -v"});
  }
}

// With no node on PATH every field keeps its zero value, and the detail points to the setup
// command.
TEST(CheckNode, MissingNodeGivesTheEmptyStatus) {
  FakeBin bin;
  NodeStatus st = CheckNode();
  EXPECT_FALSE(st.Installed);
  EXPECT_EQ(st.Version, "");
  EXPECT_EQ(st.Major, 0);
  EXPECT_EQ(st.Path, "");
  EXPECT_FALSE(st.BelowMin);
  EXPECT_EQ(st.DetailString(), "not installed — run: erp setup");
}

// The fake prints $0, the path it was started by, and the target of its own standard input.
// Expecting bin.path("node") and /dev/null shows the probe runs the resolved path and ties the
// child's input to /dev/null. The /proc lookup makes this Linux-only.
TEST(CheckNode, RunsTheLookedUpPathWithNullInput) {
  FakeBin bin;
  bin.Add("node", "printf '%s %s' \"$0\" \"$(/usr/bin/readlink /proc/$$/fd/0)\"");
  EXPECT_EQ(CheckNode().Version, bin.path("node") + " /dev/null");
}

// Fake docker whose "version" and "info" end with the given codes.
void addDocker(FakeBin& bin, int versionExit, int infoExit) {
  // Writes to both stdout and stderr so tests can check that the output is captured. Any
  // subcommand other than version or info exits 99.
  bin.Add("docker", "echo docker says $1; echo on stderr >&2\n"
                    "case \"$1\" in version) exit " + std::to_string(versionExit) +
                        ";; info) exit " + std::to_string(infoExit) + ";; esac\nexit 99");
}

// OK() is true only when the CLI is on PATH and either docker version succeeds or the app folder
// exists. So a failing version with a working info and no app reports "engine ready" yet is not
// OK. A failing version with the app folder present always reports the Desktop as not responding.
// Info is still asked whenever the CLI is on PATH.
TEST(CheckDockerDesktop, SixWayRule) {
  // Absent is -1, so it cannot clash with a real exit code, which lies from 0 to 255.
  enum { Absent = -1 };
  struct Case {
    int versionExit;  // Absent: no docker on PATH
    int infoExit;
    bool app;
    const char* detail;
    bool ok;
  } cases[] = {
      {Absent, 0, false, "not installed — run: erp setup", false},
      {Absent, 0, true, "installed but CLI not on PATH", false},
      {1, 1, true, "Desktop found; docker CLI not responding", true},
      {1, 0, true, "Desktop found; docker CLI not responding", true},
      {1, 0, false, "engine ready", false},
      {0, 0, true, "engine ready", true},
      {0, 0, false, "engine ready", true},
      {0, 1, false, "installed (engine not running)", true},
      {0, 1, true, "installed (engine not running)", true},
      {1, 1, false, "docker CLI present", false},
  };
  for (const auto& c : cases) {
    // Several cases share a detail, so the trace names all four inputs.
    SCOPED_TRACE(c.detail + std::string(" version=") + std::to_string(c.versionExit) +
                 " info=" + std::to_string(c.infoExit) + " app=" + std::to_string(c.app));
    FakeBin bin;
    TempDir tmp;
    if (c.versionExit != Absent) addDocker(bin, c.versionExit, c.infoExit);
    // The app path is built in every case, so a missing folder is a real path with nothing at it.
    std::string app = tmp.file("Docker.app");
    if (c.app) {
      ASSERT_FALSE(sys::MkdirAll(app, 0755));
    }

    DockerDesktopStatus st = checkDockerDesktopAt(app);
    EXPECT_EQ(st.Detail, c.detail);
    EXPECT_EQ(st.OK(), c.ok);
    bool onPath = c.versionExit != Absent;
    EXPECT_EQ(st.CLIOnPath, onPath);
    EXPECT_EQ(st.CLIPath, onPath ? bin.path("docker") : "");
    EXPECT_EQ(st.CLIWorks, c.versionExit == 0);
    // EngineReady follows the info exit alone, whatever version returned.
    EXPECT_EQ(st.EngineReady, onPath && c.infoExit == 0);
    EXPECT_EQ(st.DesktopAppFound, c.app);
    EXPECT_EQ(st.DesktopAppPath, c.app ? app : "");
    EXPECT_EQ(bin.Calls(), (onPath ? Calls{"docker version", "docker info"} : Calls{}));
  }
}

// Points standard output and error at a file while it lives.
class StdStreamsToFile {
 public:
  // The originals of 1 and 2 are duplicated before being replaced so the destructor can put them
  // back. fd can be closed after both dup2 calls because 1 and 2 now refer to the file themselves.
  explicit StdStreamsToFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    savedOut_ = ::dup(1);
    savedErr_ = ::dup(2);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Puts the saved descriptors back onto 1 and 2, then closes the copies.
  ~StdStreamsToFile() {
    ::dup2(savedOut_, 1);
    ::dup2(savedErr_, 2);
    ::close(savedOut_);
    ::close(savedErr_);
  }

 private:
  int savedOut_, savedErr_;
};

// The fake docker writes to both streams. The inner scope ends the redirection before the file is
// read. An empty file shows neither probe let the child write to the test's own output.
TEST(CheckDockerDesktop, DockerOutputNeverReachesTheTerminal) {
  FakeBin bin;
  TempDir tmp;
  addDocker(bin, 0, 1);
  {
    StdStreamsToFile redirect(tmp.file("streams"));
    CheckDockerDesktop();
  }
  EXPECT_EQ(testsupport::ReadFile(tmp.file("streams")), "");
  EXPECT_EQ(bin.Calls(), (Calls{"docker version", "docker info"}));
}

// Skipped where the real folder exists; otherwise the default lookup must miss it and, with no
// docker on PATH, report not installed.
TEST(CheckDockerDesktop, RealApplicationFolderIsAbsentHere) {
  if (sys::Exists("/Applications/Docker.app")) GTEST_SKIP() << "a Docker.app is installed here";
  FakeBin bin;
  DockerDesktopStatus st = CheckDockerDesktop();
  EXPECT_FALSE(st.DesktopAppFound);
  EXPECT_EQ(st.Detail, "not installed — run: erp setup");
}

// The fake docker exits 0 only when it sees a variable set in the test's environment, so true
// shows the probe passes the whole environment. A child killed by a signal counts as not ready,
// like a nonzero exit.
TEST(EngineReady, AsksDockerInfoWithTheWholeEnvironment) {
  testsupport::ScopedEnv mark("LUMO_PROBE_MARK", "present");
  struct Case {
    const char* body;  // empty: no docker on PATH
    bool want;
    Calls calls;
  } cases[] = {
      {"", false, {}},
      {"[ \"$LUMO_PROBE_MARK\" = present ]", true, {"docker info"}},
      {"exit 1", false, {"docker info"}},
      {"kill -9 $$", false, {"docker info"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeBin bin;
    if (*c.body) bin.Add("docker", c.body);
    EXPECT_EQ(EngineReady(), c.want);
    EXPECT_EQ(bin.Calls(), c.calls);
  }
}

// Only a directory counts, and symbolic links are followed. A link to a folder is found and
// reported under the link's own path. A plain file, a link to a file, a dangling link and a
// missing name are not found, and each miss gives an empty path.
TEST(FindDockerDesktopApp, OnlyAFolderCountsLinksFollowed) {
  TempDir tmp;
  ASSERT_FALSE(sys::MkdirAll(tmp.file("real.app"), 0755));
  testsupport::WriteFile(tmp.file("plain"), "");
  ASSERT_EQ(::symlink(tmp.file("real.app").c_str(), tmp.file("linked-dir").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.file("plain").c_str(), tmp.file("linked-file").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.file("gone").c_str(), tmp.file("dangling").c_str()), 0);
  struct Case {
    const char* name;
    bool found;
  } cases[] = {
      {"real.app", true}, {"linked-dir", true}, {"plain", false},
      {"linked-file", false}, {"dangling", false}, {"missing", false},
  };
  for (const auto& c : cases) {
    AppLookup got = findDockerDesktopAppAt(tmp.file(c.name));
    EXPECT_EQ(got.found, c.found) << c.name;
    EXPECT_EQ(got.path, c.found ? tmp.file(c.name) : "") << c.name;
  }
}

// The default lookup checks the single path /Applications/Docker.app, so it must agree with IsDir
// on that path.
TEST(FindDockerDesktopApp, LooksOnlyAtTheApplicationsFolder) {
  AppLookup got = FindDockerDesktopApp();
  bool there = sys::IsDir("/Applications/Docker.app");
  EXPECT_EQ(got.found, there);
  EXPECT_EQ(got.path, there ? "/Applications/Docker.app" : "");
}

}  // namespace
}  // namespace envcheck
