// Tests of the platform record: detection, its text, the Linux rules and the result conversion.
#include "cli/setup/detect.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/support.h"
#include "utils/sys/fs.h"

namespace setup {


namespace {

using testsupport::TempDir;

// String() joins GOOS and GOARCH with "/" and adds Distro in parentheses, exactly as stored, only
// when it is non-empty. IDLike never appears in the text.
TEST(PlatformString, DistroInParenthesesOnlyWhenSet) {
  struct Case {
    Platform p;
    const char* want;
  } cases[] = {
      {{"linux", "amd64", "ubuntu", "debian"}, "linux/amd64 (ubuntu)"},
      {{"linux", "amd64", "", ""}, "linux/amd64"},
      {{"darwin", "arm64", "", ""}, "darwin/arm64"},
      {{"linux", "arm64", " ", ""}, "linux/arm64 ( )"},  // not trimmed
      {{"windows", "amd64", "", "debian"}, "windows/amd64"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p.String(), c.want);
}

// An exact, case-sensitive Distro match decides the family first; otherwise the IDLike words are
// searched, Debian words before rpm ones. isAlpine is true for Distro alpine, for alpine anywhere
// inside IDLike, or when the release file exists on any GOOS. So {"x", "fedora alpine"} is Alpine
// yet of family rpm, and ubuntu with the file is Alpine yet deb.
TEST(LinuxRules, AlpineFamilyAndDockerName) {
  struct Case {
    Platform p;
    bool alpineFile;
    bool alpine;
    const char* family;
  } cases[] = {
      {{"linux", "amd64", "ubuntu", "debian"}, false, false, "deb"},
      {{"linux", "amd64", "debian", ""}, false, false, "deb"},
      {{"linux", "amd64", "rhel", ""}, false, false, "rpm"},
      {{"linux", "amd64", "fedora", ""}, false, false, "rpm"},
      {{"linux", "amd64", "centos", ""}, false, false, "rpm"},
      {{"linux", "amd64", "alpine", ""}, false, true, "apk"},
      {{"linux", "amd64", "", ""}, false, false, ""},
      {{"linux", "amd64", "", ""}, true, true, "apk"},
      {{"linux", "amd64", "Ubuntu", ""}, false, false, ""},   // exact, case-sensitive
      {{"linux", "amd64", "ALPINE", ""}, false, false, ""},
      {{"linux", "amd64", "pop", "ubuntu debian"}, false, false, "deb"},
      {{"linux", "amd64", "mint", "ubuntu"}, false, false, "deb"},
      {{"linux", "amd64", "x", "rhel debian"}, false, false, "deb"},  // Debian words first
      {{"linux", "amd64", "rocky", "rhel centos fedora"}, false, false, "rpm"},
      {{"linux", "amd64", "x", "fedora alpine"}, false, true, "rpm"},
      {{"linux", "amd64", "x", "postmarketalpineos"}, false, true, "apk"},  // part of a word
      {{"linux", "amd64", "arch", ""}, true, true, "apk"},
      {{"linux", "amd64", "ubuntu", ""}, true, true, "deb"},  // the exact rule wins
      {{"darwin", "arm64", "", ""}, false, false, ""},
      {{"darwin", "arm64", "", ""}, true, true, "apk"},  // the file is probed on every system
      {{"windows", "amd64", "", ""}, true, true, "apk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p.String() + " like \"" + c.p.IDLike + "\" file=" + std::to_string(c.alpineFile));
    TempDir tmp;
    // The release file lives in a fresh temporary folder and is written only for the cases that
    // want it, so the At variants never look at the host's /etc.
    std::string release = tmp.file("alpine-release");
    if (c.alpineFile) testsupport::WriteFile(release, "3.19.1\n");
    EXPECT_EQ(isAlpineAt(c.p, release), c.alpine);
    EXPECT_EQ(linuxPackageFamilyAt(c.p, release), c.family);
    EXPECT_EQ(dockerComponentNameAt(c.p, release), c.alpine ? "Docker Engine" : "Docker Desktop");
  }
}

// Only the path's existence is checked: a directory there counts, and a missing path below it does
// not.
TEST(LinuxRules, AnyEntryAtTheAlpineReleasePathCounts) {
  TempDir tmp;
  Platform p{"darwin", "arm64", "", ""};
  ASSERT_FALSE(sys::MkdirAll(tmp.file("alpine-release"), 0755));
  EXPECT_TRUE(isAlpineAt(p, tmp.file("alpine-release")));
  EXPECT_FALSE(isAlpineAt(p, tmp.file("alpine-release/missing")));
}

// The variants without a path probe /etc/alpine-release itself, so these expectations follow
// whatever this host has. The exported DockerComponentName must agree with the one for the
// detected platform.
TEST(LinuxRules, RealAlpineReleasePath) {
  Platform p{"linux", "amd64", "", ""};
  bool there = sys::Exists("/etc/alpine-release");
  EXPECT_EQ(isAlpine(p), there);
  EXPECT_EQ(linuxPackageFamily(p), there ? "apk" : "");
  EXPECT_EQ(dockerComponentName(p), there ? "Docker Engine" : "Docker Desktop");
  EXPECT_EQ(DockerComponentName(), dockerComponentName(DetectPlatform()));
}

// parseOSRelease lower-cases both values and strips double or single quotes, a trailing CR and
// surrounding spaces. It skips comments and blank lines and matches only the exact keys ID and
// ID_LIKE, so BUILD_ID and IDX are ignored. Empty input leaves both fields empty.
TEST(OSRelease, ReadsIdAndIdLike) {
  struct Case {
    const char* content;
    const char* distro;
    const char* like;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n", "debian", ""},
      {"NAME=\"Ubuntu\"\nID=Ubuntu\nID_LIKE=debian\n", "ubuntu", "debian"},
      {"ID=\"rocky\"\nID_LIKE=\"RHEL centos Fedora\"\n", "rocky", "rhel centos fedora"},
      {"ID='alpine'\r\n", "alpine", ""},
      {"# comment\n\n  ID=arch  \nBUILD_ID=rolling\n", "arch", ""},
      {"VERSION_ID=12\nIDX=nope\n", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    Platform p{"linux", "amd64", "", ""};
    parseOSRelease(c.content, p);
    EXPECT_EQ(p.Distro, c.distro) << c.content;
    EXPECT_EQ(p.IDLike, c.like) << c.content;
  }
}

// platformFor reads the given file only for linux. A missing file leaves Distro and IDLike empty
// without failing.
TEST(DetectPlatform, DistributionOnlyOnLinuxAndOnlyWhenReadable) {
  TempDir tmp;
  std::string file = tmp.file("os-release");
  testsupport::WriteFile(file, "ID=ubuntu\nID_LIKE=debian\n");
  struct Case {
    const char* goos;
    std::string path;
    const char* distro;
    const char* like;
  } cases[] = {
      {"linux", file, "ubuntu", "debian"},
      {"linux", tmp.file("missing"), "", ""},
      {"darwin", file, "", ""},
      {"windows", file, "", ""},
  };
  for (const auto& c : cases) {
    Platform p = platformFor(c.goos, "arm64", c.path);
    EXPECT_EQ(p.GOOS, c.goos);
    EXPECT_EQ(p.GOARCH, "arm64");
    EXPECT_EQ(p.Distro, c.distro) << c.goos << " " << c.path;
    EXPECT_EQ(p.IDLike, c.like) << c.goos << " " << c.path;
  }
}

// The distribution's words reach the terminal in the platform text: no control character passes.
TEST(OSRelease, ControlCharactersAreEscaped) {
  Platform p{"linux", "amd64", "", ""};
  parseOSRelease("ID=\"ub\x1b[2J\x1b]0;x\x07ntu\"\nID_LIKE=\"deb\xc2\x9bian \xe2\x80\xae" "evil\"\n", p);
  EXPECT_EQ(p.Distro, "ub\\x1b[2j\\x1b]0;x\\x07ntu");
  EXPECT_EQ(p.IDLike, "deb\\u009bian \\u202eevil");
  EXPECT_EQ(p.String(), "linux/amd64 (ub\\x1b[2j\\x1b]0;x\\x07ntu)");
}

// A device or a huge file in place of os-release is read only up to 64 KiB.
TEST(DetectPlatform, OSReleaseIsReadOnlyUpTo64KiB) {
  // 70 << 10 is 71680 bytes of "#", so ID_LIKE starts past the 65536-byte limit while ID=debian on
  // the first line is still read. /dev/zero never ends, yet the read stops at the limit and finds
  // no keys.
  TempDir tmp;
  std::string big = tmp.file("os-release");
  testsupport::WriteFile(big, "ID=debian\n" + std::string(70 << 10, '#') + "\nID_LIKE=far\n");
  Platform p = platformFor("linux", "amd64", big);
  EXPECT_EQ(p.Distro, "debian");
  EXPECT_EQ(p.IDLike, "") << "a line past 64 KiB is not read";

  Platform zero = platformFor("linux", "amd64", "/dev/zero");
  EXPECT_EQ(zero.Distro, "");
  EXPECT_EQ(zero.IDLike, "");
}

// Machine names as uname reports them map to Go-style architecture names. Anything not listed,
// including big-endian ppc64 and the empty string, maps to unknown.
TEST(ArchOfMachine, Table) {
  struct Case {
    const char* machine;
    const char* arch;
  } cases[] = {
      {"x86_64", "amd64"}, {"amd64", "amd64"},   {"aarch64", "arm64"},   {"arm64", "arm64"},   {"i386", "386"},
      {"i486", "386"},     {"i586", "386"},      {"i686", "386"},        {"armv7l", "arm"},    {"armv6l", "arm"},
      {"ppc64le", "ppc64le"}, {"s390x", "s390x"}, {"riscv64", "riscv64"}, {"mips", "unknown"}, {"ppc64", "unknown"},
      {"", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(archOfMachine(c.machine), c.arch) << c.machine;
}

TEST(DetectPlatform, ThisMachine) {
  // GOOS and GOARCH are checked only on Linux x86-64 builds. On every host the distribution must
  // equal a direct parse of /etc/os-release, and both stay empty when that file cannot be read.
  Platform p = DetectPlatform();
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(p.GOOS, "linux");
  EXPECT_EQ(p.GOARCH, "amd64");
  EXPECT_EQ(p.String(), p.Distro.empty() ? "linux/amd64" : "linux/amd64 (" + p.Distro + ")");
#endif
  Platform fromFile{"linux", "amd64", "", ""};
  sys::ReadResult r = sys::ReadFile("/etc/os-release");
  if (!r.err) parseOSRelease(r.data, fromFile);
  EXPECT_EQ(p.Distro, fromFile.Distro);
  EXPECT_EQ(p.IDLike, fromFile.IDLike);
}

// exportResult copies all four fields. The error keeps its chain: sys::Wrap puts "hdiutil attach:
// " before the cause's text and keeps the cause.
TEST(StepResultExport, CopiesEveryField) {
  StepResult ok = stepResult{"Node.js", "ok", "v20.11.1", std::nullopt}.exportResult();
  EXPECT_EQ(ok.Name, "Node.js");
  EXPECT_EQ(ok.Status, "ok");
  EXPECT_EQ(ok.Detail, "v20.11.1");
  EXPECT_FALSE(ok.Err);

  sys::Error cause{"exit status 1", nullptr};
  StepResult failed = stepResult{"Docker Desktop", "fail", "install", sys::Wrap("hdiutil attach", cause)}.exportResult();
  EXPECT_EQ(failed.Status, "fail");
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(failed.Err->text, "hdiutil attach: exit status 1");
  ASSERT_TRUE(failed.Err->cause);
  EXPECT_EQ(failed.Err->cause->text, "exit status 1");
}

}  // namespace
}  // namespace setup
