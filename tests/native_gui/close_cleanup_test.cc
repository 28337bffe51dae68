// The window closed while the Node.js step downloads: the step's private folder goes with the run.
#include <gtest/gtest.h>

#include "tests/installer/early_end.h"
#include "tests/support/support.h"

namespace {

TEST(WindowRun, ClosingTheWindowDuringTheNodeDownloadRemovesTheStepFolder) {
  if (!testsupport::LinuxX64()) GTEST_SKIP() << "needs a linux amd64 host";
  testsupport::StalledRelease release;
  testsupport::Machine m;
  // The driver closes the window only once this file exists, so the test, not the pace of the
  // download, decides when the close happens.
  std::string downloading = m.dir() + "/downloading";
  m.extraEnv = {
      {"QT_QPA_PLATFORM", "offscreen"},
      {"XDG_RUNTIME_DIR", m.dir()},
      {"LD_PRELOAD", LUMO_GUI_DRIVER},
      {"LUMO_GUI_DRIVER", "close-during-install"},
      {"LUMO_GUI_DRIVER_PAGE", "Step 3 of 6"},  // Node.js
      {"LUMO_GUI_DRIVER_WAIT_FILE", downloading},
      {"ASAN_OPTIONS", "verify_asan_link_order=0"},
      {"LUMO_TEST_NODE_DIST_URL", release.host.url()},
  };
  auto s = m.Start({"--skip-docker"});
  // The file is written only after a partial download shows up, so the close lands while the
  // Node.js step is mid-download.
  EXPECT_TRUE(testsupport::WaitForPartialDownload(m.dir(), 300))
      << testsupport::DescribeStepFolders(m.dir()) << s->err();
  testsupport::WriteFile(downloading, "");  // the driver closes the window now
  // Waits up to 60000 ms for the installer to end after the window closes.
  int status = s->Wait(60000);
  size_t pressed = s->err().find("driver: Step 3 of 6: Install Node.js\n");
  EXPECT_NE(pressed, std::string::npos) << s->err();
  // The search starts at the press line, so "closing" must come after the Node.js button was
  // pressed.
  EXPECT_NE(s->err().find("driver: closing\n", pressed), std::string::npos) << s->err();
  EXPECT_EQ(status, 0) << s->err();
  // An empty list: no step folder is left after the run.
  EXPECT_EQ(testsupport::StepFolders(m.dir()), std::vector<std::string>{})
      << testsupport::DescribeStepFolders(m.dir()) << s->err();
}

}  // namespace
