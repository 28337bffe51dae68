// Held folders removed as the process ends: through ExitProcess or a signal, unless lent.
#include "utils/sys/held_folders.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <string>

#include "tests/support/ptyrun.h"
#include "tests/support/support.h"
#include "utils/sys/exit.h"
#include "utils/sys/fs.h"

namespace {

// A tree a few levels deep, with more names in one folder than one directory read returns, and a
// link to a folder outside it.
void makeTree(const testsupport::TempDir& tmp) {
  // The folder beside the tree holds a file whose text every case checks afterwards, so a removal
  // that followed tree/a/link out of the tree would show up as a missing or changed file.
  ASSERT_FALSE(sys::MkdirAll(tmp.file("outside"), 0755));
  testsupport::WriteFile(tmp.file("outside/keep"), "kept");
  ASSERT_FALSE(sys::MkdirAll(tmp.file("tree/a/b/c/d"), 0700));
  // 300 long names fill more than one read of tree/a, so the removal has to keep reading that
  // folder until it is empty instead of stopping after the first batch.
  for (int i = 0; i < 300; ++i) {
    testsupport::WriteFile(tmp.file("tree/a/file-with-a-longer-name-" + std::to_string(i)), "x");
  }
  testsupport::WriteFile(tmp.file("tree/a/b/c/d/partial.tar.xz"), std::string(4096, 'p'));
  ASSERT_EQ(::symlink(tmp.file("outside").c_str(), tmp.file("tree/a/link").c_str()), 0);
}

// Each case gets a fresh tree and runs in a child through RunPiped, so a child that removes its
// tree or dies by a signal leaves the next case untouched.
TEST(HeldFolders, GoWhenTheProcessEndsUnlessLentOrReleased) {
  struct {
    std::string name;
    std::function<void(int slot)> beforeTheEnd;
    std::function<void()> end;
    // The expected exit status; a death by a signal is expected as 128 plus the signal's number,
    // so SIGTERM (15) gives 143.
    int status;
    bool removed;
  } cases[] = {
      {"ExitProcess", [](int) {}, [] { sys::ExitProcess(0); }, 0, true},
      {"SIGTERM", [](int) {}, [] { ::raise(SIGTERM); }, 128 + SIGTERM, true},
      {"SIGINT", [](int) {}, [] { ::raise(SIGINT); }, 128 + SIGINT, true},
      {"lent", [](int slot) { sys::LendFolder(slot); }, [] { ::raise(SIGTERM); }, 128 + SIGTERM, false},
      {"lent and returned", [](int slot) { sys::LendFolder(slot); sys::ReturnFolder(slot); },
       [] { sys::ExitProcess(3); }, 3, true},
      {"released by its holder", [](int slot) { sys::ReleaseFolder(slot); }, [] { sys::ExitProcess(0); }, 0, false},
  };
  for (const auto& c : cases) {
    testsupport::TempDir tmp;
    makeTree(tmp);
    testsupport::ChildResult r = testsupport::RunPiped([&]() -> std::string {
      ::signal(SIGINT, SIG_DFL);  // as a shell's foreground job
      int slot = sys::HoldFolder(tmp.file("tree"));
      // A failed hold returns a text instead of ending the process, so the report printed beside
      // the failed expectations tells why.
      if (slot < 0) return "no slot";
      c.beforeTheEnd(slot);
      // Every end is expected not to return; if one does, "still running" reaches the report.
      c.end();
      return "still running";
    });
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.report;
    EXPECT_EQ(sys::Exists(tmp.file("tree")), !c.removed) << c.name;
    EXPECT_EQ(testsupport::ReadFile(tmp.file("outside/keep")), "kept") << c.name;
  }
}

// The child survives the raise because SIGHUP is still ignored after HoldFolder, so it returns its
// text with status 0, and nothing ended the process, so the tree stays in place.
TEST(HeldFolders, AnIgnoredSignalStaysIgnored) {
  testsupport::TempDir tmp;
  makeTree(tmp);
  testsupport::ChildResult r = testsupport::RunPiped([&]() -> std::string {
    ::signal(SIGHUP, SIG_IGN);  // as under nohup
    sys::HoldFolder(tmp.file("tree"));
    ::raise(SIGHUP);
    return "went on";
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.report, "went on");
  EXPECT_TRUE(sys::Exists(tmp.file("tree/a/b/c/d/partial.tar.xz")));
}

// A file system still mounted inside the folder (an image whose detach failed) is not emptied.
TEST(HeldFolders, AMountedFileSystemInsideIsNotEntered) {
  testsupport::TempDir tmp;
  std::string mnt = tmp.file("work/mnt");
  ASSERT_FALSE(sys::MkdirAll(mnt, 0700));
  testsupport::ScopedTmpfs tmpfs(mnt);
  // Where mounting is not allowed, the test is skipped instead of failing.
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  testsupport::WriteFile(mnt + "/inside", "kept");
  testsupport::WriteFile(tmp.file("work/beside"), "x");
  testsupport::ChildResult r = testsupport::RunPiped([&]() -> std::string {
    sys::HoldFolder(tmp.file("work"));
    sys::ExitProcess(0);
  });
  EXPECT_EQ(r.status, 0);
  // The file inside the mount survives while the file beside it is gone: the removal ran but did
  // not go past the mount.
  EXPECT_EQ(testsupport::ReadFile(mnt + "/inside"), "kept");
  EXPECT_FALSE(sys::Exists(tmp.file("work/beside")));
}

}  // namespace
