// Tests of the file facilities: status queries, the temporary folder, bounded reads, new files.
#include "utils/sys/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/support.h"
#include "utils/sys/file.h"

namespace {

TEST(FileStatus, ExistsAndIsDirFollowLinks) {
  testsupport::TempDir tmp;
  ASSERT_FALSE(sys::MkdirAll(tmp.file("dir"), 0755));
  testsupport::WriteFile(tmp.file("file"), "x");
  ASSERT_EQ(::symlink(tmp.file("dir").c_str(), tmp.file("to-dir").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.file("file").c_str(), tmp.file("to-file").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.file("gone").c_str(), tmp.file("dangling").c_str()), 0);
  struct Case {
    const char* name;
    bool exists, isDir;
  } cases[] = {
      {"dir", true, true},        {"file", true, false},      {"to-dir", true, true},
      {"to-file", true, false},   {"dangling", false, false}, {"gone", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sys::Exists(tmp.file(c.name)), c.exists) << c.name;
    EXPECT_EQ(sys::IsDir(tmp.file(c.name)), c.isDir) << c.name;
  }
}

TEST(RemoveAll, RemovesTheTreeButNeverFollowsALink) {
  testsupport::TempDir tmp;
  ASSERT_FALSE(sys::MkdirAll(tmp.file("outside"), 0755));
  testsupport::WriteFile(tmp.file("outside/keep"), "kept");
  ASSERT_FALSE(sys::MkdirAll(tmp.file("tree/a/b"), 0700));
  testsupport::WriteFile(tmp.file("tree/a/b/f"), "x");
  ASSERT_EQ(::symlink(tmp.file("outside").c_str(), tmp.file("tree/a/link").c_str()), 0);
  EXPECT_FALSE(sys::RemoveAll(tmp.file("tree")));
  EXPECT_FALSE(sys::Exists(tmp.file("tree")));
  EXPECT_EQ(testsupport::ReadFile(tmp.file("outside/keep")), "kept");
  EXPECT_FALSE(sys::RemoveAll(tmp.file("tree"))) << "a missing path is no error";
}

// A file system still mounted inside the tree (an image whose detach failed) is not emptied.
TEST(RemoveAll, DoesNotEnterAMountedFileSystem) {
  testsupport::TempDir tmp;
  std::string mnt = tmp.file("work/mnt");
  ASSERT_FALSE(sys::MkdirAll(mnt, 0700));
  testsupport::ScopedTmpfs tmpfs(mnt);
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  testsupport::WriteFile(mnt + "/inside", "kept");
  testsupport::WriteFile(tmp.file("work/beside"), "x");
  auto err = sys::RemoveAll(tmp.file("work"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "remove " + mnt + ": device or resource busy");
  EXPECT_EQ(testsupport::ReadFile(mnt + "/inside"), "kept");
}

// Only an absolute TMPDIR counts: every path built on it may reach a root command, where a
// relative or dash-leading value would be read as an option or against another working folder.
TEST(TempDir, OnlyAnAbsolutePathCounts) {
  struct Case {
    std::optional<std::string> tmpdir;
    const char* want;
  } cases[] = {
      {std::nullopt, "/tmp"},        {"", "/tmp"},           {"/var/tmp", "/var/tmp"},
      {"/it's tmp", "/it's tmp"},    {"tmp", "/tmp"},        {"./tmp", "/tmp"},
      {"-oDir::Bin::dpkg=/x", "/tmp"}, {" /tmp/x", "/tmp"},
  };
  for (const auto& c : cases) {
    testsupport::ScopedEnv env("TMPDIR", c.tmpdir);
    EXPECT_EQ(sys::TempDir(), c.want) << c.tmpdir.value_or("(unset)");
  }
}

TEST(DirName, EverythingBeforeTheLastSlash) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/tmp/lumo-erp-installer-ab12/node.tar.xz", "/tmp/lumo-erp-installer-ab12"},
      {"/node.tar.xz", "/"},
      {"node.tar.xz", "."},
      {"dir/Docker.dmg", "dir"},
  };
  for (const auto& c : cases) EXPECT_EQ(sys::DirName(c.path), c.want) << c.path;
}

TEST(MakeTempDir, NewPrivateFolderEachTime) {
  testsupport::TempDir tmp;
  sys::TempDirResult a = sys::MakeTempDir(tmp.path(), "lumo-erp-installer-");
  sys::TempDirResult b = sys::MakeTempDir(tmp.path(), "lumo-erp-installer-");
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  EXPECT_NE(a.path, b.path);
  EXPECT_EQ(a.path.rfind(tmp.path() + "/lumo-erp-installer-", 0), 0u) << a.path;
  struct stat st;
  ASSERT_EQ(::lstat(a.path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  sys::TempDirResult missing = sys::MakeTempDir(tmp.file("gone"), "x-");
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.path, "");
}

// The new folder is checked through a descriptor: one that is not the user's alone (here made so
// by a umask that takes the owner's write bit) is refused.
TEST(MakeTempDir, RefusesAFolderThatIsNotPrivate) {
  testsupport::TempDir tmp;
  mode_t old = ::umask(0277);
  sys::TempDirResult r = sys::MakeTempDir(tmp.path(), "lumo-erp-installer-");
  ::umask(old);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.path, "");
  EXPECT_NE(r.err->text.find(": not a private folder (owner 0, mode 0500)"), std::string::npos) << r.err->text;
}

// Every folder from "/" down: writable by others only with the sticky bit, owned by root or the user.
TEST(CheckFolderChain, RefusesFoldersOthersCanChange) {
  testsupport::TempDir tmp;
  const std::string base = sys::RealPath(tmp.path()).path;
  const uid_t other = 65534;
  struct {
    std::string dir;  // below base
    mode_t mode;
    uid_t owner;
    std::string check;  // below base; the folder checked
    std::string want;   // the error; empty when accepted
  } cases[] = {
      {"open", 0777, 0, "open", "/open is writable by other users"},
      {"group", 0770, 0, "group", "/group is writable by other users"},
      {"openabove", 0757, 0, "openabove/below", "/openabove is writable by other users"},
      {"theirs", 0700, other, "theirs", "/theirs is owned by another user"},
      {"theirsabove", 0755, other, "theirsabove/below", "/theirsabove is owned by another user"},
      {"mine", 0755, 4242, "mine", ""},  // checked for uid 4242 below
      {"sticky", 01777, 0, "sticky/below", ""},
  };
  for (const auto& c : cases) {
    std::string dir = base + "/" + c.dir;
    ASSERT_FALSE(sys::MkdirAll(base + "/" + c.check, 0700));
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(dir.c_str(), c.owner, 0), 0);
    auto err = sys::CheckFolderChain(base + "/" + c.check, c.owner == 4242 ? 4242 : 0);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.dir << ": " << err->text;
    } else {
      ASSERT_TRUE(err) << c.dir;
      EXPECT_EQ(err->text, base + c.want);
    }
  }
}

TEST(ReadFileHead, StopsAtTheLimit) {
  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp.file("f"), std::string(100000, 'a'));
  struct Case {
    std::string path;
    size_t max;
    size_t want;
  } cases[] = {{tmp.file("f"), 10, 10}, {tmp.file("f"), 65536, 65536}, {tmp.file("f"), 1 << 20, 100000},
               {"/dev/zero", 65536, 65536}, {tmp.file("f"), 0, 0}};
  for (const auto& c : cases) {
    sys::ReadResult r = sys::ReadFileHead(c.path, c.max);
    ASSERT_FALSE(r.err) << c.path;
    EXPECT_EQ(r.data.size(), c.want) << c.path << " " << c.max;
  }
  EXPECT_TRUE(sys::ReadFileHead(tmp.file("missing"), 10).err);
}

// A new file is never one that was already there: no truncation, no writing through a link.
TEST(CreateNew, RefusesAnyExistingEntry) {
  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp.file("victim"), "precious");
  ASSERT_EQ(::symlink(tmp.file("victim").c_str(), tmp.file("link").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.file("nowhere").c_str(), tmp.file("dangling").c_str()), 0);
  ASSERT_FALSE(sys::MkdirAll(tmp.file("dir"), 0755));
  for (const char* name : {"victim", "link", "dangling", "dir"}) {
    sys::CreateResult r = sys::CreateNew(tmp.file(name), 0600);
    ASSERT_TRUE(r.err) << name;
    EXPECT_EQ(r.err->text, "open " + tmp.file(name) + ": file exists");
  }
  EXPECT_EQ(testsupport::ReadFile(tmp.file("victim")), "precious");
  EXPECT_FALSE(sys::Exists(tmp.file("nowhere")));

  sys::CreateResult fresh = sys::CreateNew(tmp.file("new"), 0600);
  ASSERT_FALSE(fresh.err);
  EXPECT_FALSE(fresh.file.Write("data"));
  EXPECT_FALSE(fresh.file.Close());
  EXPECT_EQ(testsupport::ReadFile(tmp.file("new")), "data");
}

}  // namespace
