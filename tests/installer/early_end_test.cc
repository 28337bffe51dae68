// Runs ended by a signal while a setup step holds its private folder.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/installer/early_end.h"
#include "tests/support/ptyrun.h"

namespace {

using testsupport::DescribeStepFolders;
using testsupport::Machine;
using testsupport::StepFolders;

const std::vector<std::string> kNone;

// The run's output and the step folders, for failure messages.
std::string Seen(const testsupport::Session& s, const std::string& tmpdir) {
  return "stdout:\n" + s.out() + "\nstderr:\n" + s.err() + "\n" + DescribeStepFolders(tmpdir);
}

TEST(EarlyEnd, ASignalDuringTheNodeDownloadRemovesTheStepFolder) {
  if (!testsupport::LinuxX64()) GTEST_SKIP() << "needs a linux amd64 host";
  struct {
    std::string name;
    bool nohup;  // started with SIGHUP ignored, as nohup does
    std::vector<int> signals;
    int status;
  } cases[] = {
      {"Ctrl+C", false, {SIGINT}, 130},
      {"SIGTERM", false, {SIGTERM}, 143},
      {"SIGHUP", false, {SIGHUP}, 129},
      // An ignored hang-up stays ignored: only the SIGTERM after it ends the run.
      {"SIGHUP under nohup", true, {SIGHUP, SIGTERM}, 143},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::StalledRelease release;
    Machine m;
    m.extraEnv["LUMO_TEST_NODE_DIST_URL"] = release.host.url();
    std::vector<std::string> argv = m.argv({"--direct", "--skip-docker", "--no-launch"});
    if (c.nohup) argv.insert(argv.begin(), "/usr/bin/nohup");
    testsupport::Session s(argv, m.env());
    ASSERT_TRUE(testsupport::WaitForPartialDownload(m.dir(), 300)) << Seen(s, m.dir());
    for (int sig : c.signals) s.Signal(sig);
    EXPECT_EQ(s.Wait(60000), c.status) << Seen(s, m.dir());
    EXPECT_EQ(StepFolders(m.dir()), kNone) << Seen(s, m.dir());
  }
}

// The terminal wizard hung up (its terminal gone) while the step downloads.
TEST(EarlyEnd, AHangUpDuringTheTerminalWizardsDownloadRemovesTheStepFolder) {
  if (!testsupport::LinuxX64()) GTEST_SKIP() << "needs a linux amd64 host";
  testsupport::StalledRelease release;
  Machine m;
  m.extraEnv["LUMO_TEST_NODE_DIST_URL"] = release.host.url();
  std::vector<std::string> argv = m.argv({"--terminal", "--skip-docker"});
  std::vector<std::string> env = testsupport::MergedEnv(m.env());
  testsupport::Pty pty([argv, env]() -> std::string {
    testsupport::ExecWith(argv, env);
    return "exec failed";
  });
  size_t at = 0;
  for (const std::string title : {"Continue?", "Ready?", "Install Node.js"}) {
    ASSERT_TRUE(pty.WaitFor(title, at)) << title << "\n" << pty.Output();
    at = pty.Output().find(title, at) + title.size();
    pty.Send("\r");
  }
  ASSERT_TRUE(testsupport::WaitForPartialDownload(m.dir(), 300)) << DescribeStepFolders(m.dir()) << pty.Output();
  pty.Signal(SIGHUP);
  EXPECT_EQ(pty.Wait(), 128 + SIGHUP) << pty.Output();
  EXPECT_EQ(StepFolders(m.dir()), kNone) << DescribeStepFolders(m.dir()) << pty.Output();
}

// While tar works in the folder, the folder is left to it: removing it would pull the files from
// under a running extraction.
TEST(EarlyEnd, AFolderAProgramStillWorksInStays) {
  if (!testsupport::LinuxX64()) GTEST_SKIP() << "needs a linux amd64 host";
  testsupport::FixtureServer host;
  testsupport::PublishLinuxNodeRelease(host, "v22.11.0");
  Machine m;
  m.extraEnv["LUMO_TEST_NODE_DIST_URL"] = host.url();
  std::string gate = m.dir() + "/gate", started = m.dir() + "/tar-started";
  ASSERT_EQ(testsupport::RunProgram({"/usr/bin/mkfifo", gate}).status, 0);
  // A tar that lets go of the installer's output, holds the gate open, says it runs, then blocks
  // until the gate opens.
  m.bin().Add("tar", "exec >/dev/null 2>&1\nexec 3<>'" + gate + "'\n: > '" + started + "'\nread _ <&3");
  testsupport::Session s(m.argv({"--direct", "--skip-docker", "--no-launch"}), m.env());
  bool tarRuns = testsupport::WaitUntil([&] { return ::access(started.c_str(), F_OK) == 0; });
  EXPECT_TRUE(tarRuns) << Seen(s, m.dir());
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(60000), 143) << Seen(s, m.dir());
  std::vector<std::string> folders = StepFolders(m.dir());
  EXPECT_EQ(folders.size(), 1u) << Seen(s, m.dir());
  if (folders.size() == 1) {
    EXPECT_EQ(testsupport::Names(m.dir() + "/" + folders[0]),
              (std::vector<std::string>{"node-extract-node-v22.11.0-linux-x64", "node-v22.11.0-linux-x64.tar.xz"}))
        << Seen(s, m.dir());
  }
  // Let the fake tar go.
  int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(fd, 0) << "the fake tar no longer holds its gate";
  if (fd >= 0) {
    EXPECT_EQ(::write(fd, "\n", 1), 1);
    ::close(fd);
  }
}

}  // namespace
