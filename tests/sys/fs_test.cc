// Tests of the file-status queries: links are followed.
#include "utils/sys/fs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/support.h"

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

}  // namespace
