// The web run ended while the Node.js step downloads: the step's private folder goes with the run.
#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "tests/installer/early_end.h"
#include "tests/web/web_run.h"

namespace {

TEST(WebQuit, QuitOrCtrlCDuringTheNodeDownloadRemovesTheStepFolder) {
  if (!testsupport::LinuxX64()) GTEST_SKIP() << "needs a linux amd64 host";
  // The scenario runs twice, once ending the run through the Quit endpoint and once with SIGINT as
  // Ctrl+C sends it, each with its own stalled release and machine.
  for (bool quit : {true, false}) {
    SCOPED_TRACE(quit ? "Quit" : "Ctrl+C");
    testsupport::StalledRelease release;
    testsupport::WebRun w;
    w.m.extraEnv["LUMO_TEST_NODE_DIST_URL"] = release.host.url();
    ASSERT_TRUE(w.Start({"--skip-docker"})) << w.s->out() << w.s->err();
    testsupport::RawReply install;
    // The install request blocks while the download stalls, so it runs on its own thread and its
    // reply is read only after join.
    std::thread installing([&] { install = w.Post("/api/install/node"); });
    EXPECT_TRUE(testsupport::WaitForPartialDownload(w.m.dir(), 300))
        << testsupport::DescribeStepFolders(w.m.dir()) << w.s->out() << w.s->err();
    if (quit) {
      EXPECT_EQ(w.Post("/api/quit").status, 200);
    } else {
      w.s->Signal(SIGINT);
    }
    int status = w.s->Wait(60000);
    installing.join();
    // Quit ends with 0; SIGINT ends with 130, that is 128 plus signal 2.
    EXPECT_EQ(status, quit ? 0 : 130) << w.s->out() << w.s->err();
    // Status 0 means the connection closed without any reply.
    EXPECT_EQ(install.status, 0) << "the run ended before the install's reply: " << install.body;
    EXPECT_EQ(testsupport::StepFolders(w.m.dir()), std::vector<std::string>{})
        << testsupport::DescribeStepFolders(w.m.dir()) << w.s->out() << w.s->err();
  }
}

}  // namespace
