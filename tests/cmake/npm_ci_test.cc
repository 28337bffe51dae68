// Tests of cmake/npm_ci.cmake: builds that share a source folder take turns at npm ci and install once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>

#include <string>
#include <vector>

#include "session.h"
#include "support.h"

namespace {

using testsupport::FakeBin;
using testsupport::Session;
using testsupport::TempDir;

const std::string kCall = "npm ci --no-audit --no-fund --loglevel=error";
const std::string kWaiting = "waiting for another build's npm ci in ";

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A package folder with a fake npm whose `ci` replaces node_modules as the real one does. With
// gated, it says "npm-at-gate" and goes on only once its standard input ends.
struct packageDir {
  TempDir dir;
  FakeBin bin{false};
  explicit packageDir(bool gated = false) {
    testsupport::WriteFile(dir.file("package.json"), "{}\n");
    testsupport::WriteFile(dir.file("package-lock.json"), "{}\n");
    std::string gate = gated ? "echo npm-at-gate; read line\n" : "";
    bin.Add("npm", gate + "rm -rf node_modules && mkdir node_modules");
  }
  std::vector<std::string> argv(int timeout = 60) const {
    return {LUMO_CMAKE, "-DDIR=" + dir.path(), "-DNPM=" + bin.path("npm"), "-DTIMEOUT=" + std::to_string(timeout),
            "-P", testsupport::SourcePath("cmake/npm_ci.cmake")};
  }
  std::string stamp() const { return dir.file("node_modules/.lumo-npm-ci.stamp"); }
};

// The second build waits for the first one's install, then finds it fresh and installs nothing.
TEST(NpmCi, ASecondBuildWaitsAndDoesNotInstallAgain) {
  packageDir pkg(true);
  Session first(pkg.argv(), {});
  ASSERT_TRUE(first.WaitFor("npm-at-gate")) << first.out() << first.err();
  Session second(pkg.argv(), {});
  ASSERT_TRUE(second.WaitFor(kWaiting + pkg.dir.path())) << second.out() << second.err();
  first.CloseInput();
  EXPECT_EQ(first.Wait(), 0) << first.out() << first.err();
  EXPECT_EQ(second.Wait(), 0) << second.out() << second.err();
  EXPECT_EQ(pkg.bin.Calls(), std::vector<std::string>{kCall});
  EXPECT_TRUE(exists(pkg.stamp()));
}

// A build stuck in npm ci holds the other one only until its deadline, with a text saying why.
TEST(NpmCi, TheWaitEndsAtItsDeadline) {
  packageDir pkg(true);
  Session first(pkg.argv(), {});
  ASSERT_TRUE(first.WaitFor("npm-at-gate")) << first.out() << first.err();
  Session second(pkg.argv(1), {});
  EXPECT_NE(second.Wait(), 0) << second.out();
  EXPECT_NE(second.out().find(kWaiting + pkg.dir.path() + " (at most 1 s)"), std::string::npos) << second.out();
  EXPECT_NE(second.err().find("another build's npm ci in " + pkg.dir.path() + " still holds"), std::string::npos)
      << second.err();
  first.CloseInput();
  EXPECT_EQ(first.Wait(), 0) << first.out() << first.err();
  EXPECT_EQ(pkg.bin.Calls(), std::vector<std::string>{kCall});
}

void setMtime(const std::string& path, time_t t) {
  struct utimbuf times{t, t};
  ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

// npm ci runs when there is no stamp or the lock (or package.json) is newer than it; a failed
// install leaves no stamp, so the next build tries again.
TEST(NpmCi, InstallsOnlyWhenTheLockChanged) {
  packageDir pkg;
  const time_t old = ::time(nullptr) - 1000;
  for (const char* name : {"package.json", "package-lock.json"}) setMtime(pkg.dir.file(name), old);
  auto runAndCount = [&] {
    testsupport::ProcessResult r = testsupport::RunProgram(pkg.argv());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return pkg.bin.Calls().size();
  };
  EXPECT_EQ(runAndCount(), 1u);
  EXPECT_EQ(runAndCount(), 1u);
  size_t want = 1;
  for (const char* name : {"package-lock.json", "package.json"}) {
    struct stat st;
    ASSERT_EQ(::stat(pkg.stamp().c_str(), &st), 0);
    setMtime(pkg.dir.file(name), st.st_mtime + 1);
    EXPECT_EQ(runAndCount(), ++want) << name;
    setMtime(pkg.dir.file(name), old);
    EXPECT_EQ(runAndCount(), want) << name;
  }

  pkg.bin.Add("npm", "rm -rf node_modules && mkdir node_modules && exit 7");
  setMtime(pkg.dir.file("package-lock.json"), ::time(nullptr) + 1000);
  testsupport::ProcessResult failed = testsupport::RunProgram(pkg.argv());
  EXPECT_NE(failed.status, 0);
  EXPECT_NE(failed.err.find("npm ci in " + pkg.dir.path() + " failed: 7"), std::string::npos) << failed.err;
  EXPECT_FALSE(exists(pkg.stamp()));
  setMtime(pkg.dir.file("package-lock.json"), old);
  pkg.bin.Add("npm", "rm -rf node_modules && mkdir node_modules");
  EXPECT_EQ(runAndCount(), want + 2);
  EXPECT_TRUE(exists(pkg.stamp()));
}

}  // namespace
