// Tests of the free-space query.
#include "utils/sys/statfs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/support.h"
#include "utils/sys/process.h"
#include "utils/sys/text.h"

namespace {

TEST(FreeBytes, AgreesWithStatOnTheRootFileSystem) {
  sys::FreeSpaceResult ours = sys::FreeBytes("/");
  ASSERT_FALSE(ours.err) << ours.err->text;
  // stat(1) gives the blocks available to ordinary users and the block size.
  sys::RunResult r = sys::Run(sys::Command{"/usr/bin/stat", {"-f", "-c", "%a %S", "/"},
                                           sys::Input::Null, sys::Output::Capture});
  ASSERT_TRUE(r.ok()) << r.output;
  std::string out = sys::TrimSpace(r.output);
  long long blocks = std::stoll(out.substr(0, out.find(' ')));
  long long size = std::stoll(out.substr(out.find(' ') + 1));
  // Other tests write to the same disk meanwhile: allow some drift.
  EXPECT_NEAR(static_cast<double>(ours.bytes), static_cast<double>(blocks * size), 512.0 * 1024 * 1024);
  EXPECT_GT(ours.bytes, 0);
}

TEST(FreeBytes, MissingPathGivesZeroAndTheSystemError) {
  testsupport::TempDir tmp;
  sys::FreeSpaceResult r = sys::FreeBytes(tmp.file("no/such/dir"));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text, "no such file or directory");
  EXPECT_EQ(r.bytes, 0);
}

}  // namespace
