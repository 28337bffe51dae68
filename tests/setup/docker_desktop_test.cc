// Tests of the Docker Desktop step: installer table, refusals, and each platform's install.
#include "cli/setup/docker_desktop.h"

#include <functional>

#include "cli/setup/alpine.h"
#include "cli/setup/node.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "setup_fixtures.h"
#include "utils/sys/fs.h"

namespace {

using setup::Platform;
using setuptest::captured;
using setuptest::contains;
using setuptest::releaseHost;
using testsupport::FakeBin;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Platforms shared by several tests: ubuntu and fedora hit the exact deb and rpm rules, and
// darwinArm64 the Mac arm64 image.
const Platform ubuntu{"linux", "amd64", "ubuntu", "debian"};
const Platform fedora{"linux", "amd64", "fedora", ""};
const Platform darwinArm64{"darwin", "arm64", "", ""};

TEST(DockerDesktopDownloadURL, InstallerTable) {
  ScopedEnv env("LUMO_TEST_DOCKER_DOWNLOAD_URL", std::nullopt);
  struct {
    Platform p;
    std::string path, name;
  } cases[] = {
      {ubuntu, "/linux/main/amd64/docker-desktop-amd64.deb", "docker-desktop-amd64.deb"},
      {{"linux", "amd64", "pop", "ubuntu debian"}, "/linux/main/amd64/docker-desktop-amd64.deb",
       "docker-desktop-amd64.deb"},
      {fedora, "/linux/main/amd64/docker-desktop-x86_64.rpm", "docker-desktop-x86_64.rpm"},
      {{"darwin", "amd64", "", ""}, "/mac/main/amd64/Docker.dmg", "Docker.dmg"},
      {darwinArm64, "/mac/main/arm64/Docker.dmg", "Docker.dmg"},
      {{"windows", "amd64", "", ""}, "/win/main/amd64/Docker%20Desktop%20Installer.exe", "DockerDesktopInstaller.exe"},
      {{"windows", "arm64", "", ""}, "/win/main/arm64/Docker%20Desktop%20Installer.exe", "DockerDesktopInstaller.exe"},
  };
  for (const auto& c : cases) {
    setup::dockerInstaller d = setup::DockerDesktopDownloadURL(c.p);
    ASSERT_FALSE(d.err) << c.p.String() << ": " << d.err->text;
    EXPECT_EQ(d.url, "https://desktop.docker.com" + c.path);
    EXPECT_EQ(d.name, c.name);
  }
}

TEST(DockerDesktopDownloadURL, Refusals) {
  const std::string see = "for Docker Desktop; see https://docs.docker.com/desktop/setup/install/linux/";
  struct {
    Platform p;
    std::string want;
  } cases[] = {
      {{"linux", "amd64", "alpine", ""}, "Alpine uses Docker Engine (apk), not Docker Desktop"},
      {{"linux", "arm64", "ubuntu", ""}, "Docker Desktop for Linux supports amd64 only (got arm64)"},
      {{"linux", "arm", "debian", ""}, "Docker Desktop for Linux supports amd64 only (got arm)"},
      {{"linux", "386", "debian", ""}, "Docker Desktop for Linux supports amd64 only (got 386)"},
      {{"linux", "s390x", "fedora", ""}, "Docker Desktop for Linux supports amd64 only (got s390x)"},
      {{"linux", "amd64", "ub\\x1b[2jntu", ""}, "unsupported Linux distro \"ub\\\\x1b[2jntu\" " + see},
      {{"linux", "amd64", "x\u202e", ""}, "unsupported Linux distro \"x\\xe2\\x80\\xae\" " + see},
      {{"linux", "amd64", "arch", ""}, "unsupported Linux distro \"arch\" " + see},
      {{"linux", "amd64", "", ""}, "unsupported Linux distro \"\" " + see},
      {{"linux", "amd64", "Ubuntu", ""}, "unsupported Linux distro \"Ubuntu\" " + see},
      {{"linux", "amd64", "we\"ird\\\n\t\x01\xff\xc2\x85h\u00e9", ""},
       "unsupported Linux distro \"we\\\"ird\\\\\\n\\t\\x01\\xff\\u0085h\u00e9\" " + see},
      {{"linux", "amd64", "\xf5\x80\x80 \xed\xa0\x80", ""},
       "unsupported Linux distro \"\\xf5\\x80\\x80 \\xed\\xa0\\x80\" " + see},
      {{"darwin", "386", "", ""}, "unsupported platform darwin/386"},
      {{"windows", "arm", "", ""}, "unsupported platform windows/arm"},
      {{"darwin", "riscv64", "", ""}, "unsupported platform darwin/riscv64"},
      {{"plan9", "amd64", "", ""}, "unsupported platform plan9/amd64"},
  };
  for (const auto& c : cases) {
    setup::dockerInstaller d = setup::DockerDesktopDownloadURL(c.p);
    ASSERT_TRUE(d.err) << c.p.String();
    EXPECT_EQ(d.err->text, c.want);
    EXPECT_FALSE(d.err->cause);
    // On a refusal both url and name stay empty, checked at once through their concatenation.
    EXPECT_EQ(d.url + d.name, "");
  }
}

// The fake docker succeeds only for the version subcommand, so every other docker call fails. The
// step reports ok with the engine not running, prints nothing, and names the component after the
// platform.
TEST(EnsureDockerDesktop, UsableDockerIsOkAndPrintsNothing) {
  for (const Platform& p : {ubuntu, Platform{"linux", "amd64", "alpine", ""}}) {
    FakeBin bin;
    bin.Add("docker", "[ \"$1\" = version ]");
    captured io;
    auto r = setuptest::capture(io, [&] { return setup::ensureDockerDesktop(true, p); });
    EXPECT_EQ(r.name, p.Distro == "alpine" ? "Docker Engine" : "Docker Desktop");
    EXPECT_EQ(r.status, "ok");
    EXPECT_EQ(r.detail, "installed (engine not running)");
    EXPECT_EQ(io.out, "");
  }
}

// Alpine found only through IDLike still sends the step down the apk path: the result is named
// Docker Engine and the Desktop message never prints.
TEST(EnsureDockerDesktop, AlpineHandsOverToApk) {
  FakeBin bin;
  bin.Add("apk");
  bin.Add("sudo", "exec \"$@\"");
  bin.Add("rc-update");
  bin.Add("rc-service");
  ScopedEnv user("USER", "root");
  captured io;
  auto r = setuptest::capture(io, [] { return setup::ensureDockerDesktop(true, {"linux", "amd64", "", "alpine"}); });
  EXPECT_EQ(r.name, "Docker Engine");
  EXPECT_EQ(r.status, "installed");
  EXPECT_FALSE(contains(io.out, "Docker Desktop not found"));
}

// A refused platform fails before any prompt or download, with the refusal text as the error and
// no output at all.
TEST(EnsureDockerDesktop, RefusedPlatformFailsSilently) {
  FakeBin bin;
  captured io;
  auto r = setuptest::capture(io, [] { return setup::ensureDockerDesktop(true, {"linux", "arm64", "ubuntu", ""}); });
  EXPECT_EQ(r.name, "Docker Desktop");
  EXPECT_EQ(r.status, "fail");
  EXPECT_EQ(r.detail, "unsupported platform");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text, "Docker Desktop for Linux supports amd64 only (got arm64)");
  EXPECT_EQ(io.out, "");
}

// With false the step asks, and a bare Enter takes the default answer, which is no, so the
// installer URL is never requested.
TEST(EnsureDockerDesktop, DeclinedByDefault) {
  releaseHost host;
  host.srv.Body("/linux/main/amd64/docker-desktop-amd64.deb", 200, "deb");
  FakeBin bin;
  testsupport::ScopedStdin enter("\n");
  captured io;
  auto r = setuptest::capture(io, [] { return setup::ensureDockerDesktop(false, ubuntu); });
  EXPECT_EQ(r.status, "skipped");
  EXPECT_EQ(r.detail, "declined by user");
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(contains(io.out, "Download and install latest Docker Desktop for linux/amd64 (ubuntu)?"));
  EXPECT_FALSE(contains(io.out, "Installing with --yes"));
  EXPECT_EQ(host.srv.Hits("/linux/main/amd64/docker-desktop-amd64.deb"), 0);
}

// dnf says whether a dnf binary is placed on PATH; call is the expected command written before the
// package path.
struct linuxCase {
  Platform p;
  bool dnf;
  std::string path, file, call;
};

// The fake sudo only records its arguments, so dnf's "exit 7" never runs: dnf matters only for
// being found on PATH, and without it rpm -i is chosen. workAs writes the step's private folder
// under TMPDIR as WORK, and that folder is gone afterwards.
TEST(EnsureDockerDesktop, LinuxPackagesInstallWithThePackageManager) {
  linuxCase cases[] = {
      {ubuntu, false, "/linux/main/amd64/docker-desktop-amd64.deb", "docker-desktop-amd64.deb", "sudo apt-get install -y"},
      {fedora, true, "/linux/main/amd64/docker-desktop-x86_64.rpm", "docker-desktop-x86_64.rpm", "sudo dnf install -y"},
      {fedora, false, "/linux/main/amd64/docker-desktop-x86_64.rpm", "docker-desktop-x86_64.rpm", "sudo rpm -i"},
  };
  for (const auto& c : cases) {
    releaseHost host;
    host.srv.Body(c.path, 200, "package");
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path());
    FakeBin bin;
    bin.Add("sudo");
    if (c.dnf) bin.Add("dnf", "exit 7");
    captured io;
    auto r = setuptest::capture(io, [&] { return setup::ensureDockerDesktop(true, c.p); });
    EXPECT_EQ(r.name, "Docker Desktop");
    EXPECT_EQ(r.status, "installed");
    EXPECT_EQ(r.detail, "start Docker Desktop, then erp doctor / erp run dev");
    EXPECT_EQ(setuptest::workAs(bin.Calls()), std::vector<std::string>{c.call + " " + tmp.path() + "/WORK/" + c.file});
    EXPECT_EQ(setuptest::entries(tmp.path()), std::vector<std::string>{}) << "the private folder is removed";
    const std::string grayOrder[] = {"Docker Desktop not found for " + c.p.String(),
                                     "Terms: https://www.docker.com/legal/docker-subscription-service-agreement/",
                                     "Installing with --yes (license accepted via installer flags)",
                                     "Downloading " + host.srv.url() + c.path};
    // Each search starts where the previous line was found, so the four gray lines must appear in
    // this order.
    size_t at = 0;
    for (const auto& line : grayOrder) {
      at = io.out.find(line, at);
      EXPECT_NE(at, std::string::npos) << line;
    }
  }
}

// Every path handed to a root command starts with "/": a relative or dash-leading TMPDIR would
// reach apt-get as an option, so only an absolute one counts.
TEST(EnsureDockerDesktop, OnlyAnAbsoluteTmpdirReachesTheRootCommand) {
  // None of these TMPDIR values is absolute, so the step falls back to /tmp, as the expected call
  // shows.
  for (const char* tmpdirValue : {"-oDir::Bin::dpkg=/x", "relative/dir", "./x"}) {
    releaseHost host;
    host.srv.Body("/linux/main/amd64/docker-desktop-amd64.deb", 200, "package");
    FakeBin bin;
    bin.Add("sudo");
    captured io;
    // TMPDIR changes for the step alone: the test's own helpers keep their temporary folder.
    auto r = setuptest::capture(io, [&] {
      ScopedEnv tmpdir("TMPDIR", tmpdirValue);
      return setup::ensureDockerDesktop(true, ubuntu);
    });
    EXPECT_EQ(r.status, "installed") << tmpdirValue;
    std::vector<std::string> calls = bin.Calls();
    EXPECT_EQ(setuptest::workAs(calls),
              std::vector<std::string>{"sudo apt-get install -y /tmp/WORK/docker-desktop-amd64.deb"});
    ASSERT_EQ(calls.size(), 1u);
    // Cuts the private folder out of the call: it starts after the 24 characters of "sudo apt-get
    // install -y " and spans the 30 characters of "/tmp/lumo-erp-installer-XXXXXX".
    std::string work = calls[0].substr(std::string("sudo apt-get install -y ").size(),
                                       std::string("/tmp/lumo-erp-installer-XXXXXX").size());
    EXPECT_FALSE(sys::Exists(work)) << work;
  }
}

// A TMPDIR that other users can write to is refused before the download: no root command runs.
TEST(EnsureDockerDesktop, RefusesATmpdirOthersCanWrite) {
  releaseHost host;
  host.srv.Body("/linux/main/amd64/docker-desktop-amd64.deb", 200, "package");
  TempDir tmp;
  // Mode 0777 makes the chosen TMPDIR writable by every user. The step refuses it before any
  // request, root command or file.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  FakeBin bin;
  bin.Add("sudo");
  captured io;
  auto r = setuptest::capture(io, [] { return setup::ensureDockerDesktop(true, ubuntu); });
  EXPECT_EQ(r.status, "fail");
  EXPECT_EQ(r.detail, "download failed");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text, "TMPDIR " + tmp.path() + " is writable by other users");
  EXPECT_EQ(host.srv.Hits("/linux/main/amd64/docker-desktop-amd64.deb"), 0);
  EXPECT_TRUE(bin.Calls().empty());
  EXPECT_EQ(setuptest::entries(tmp.path()), std::vector<std::string>{});
}

// Two installs at once (two requests of the web installer) each work in a folder of their own.
TEST(EnsureDockerDesktop, OverlappingRunsDoNotShareFiles) {
  releaseHost host;
  host.srv.Body("/linux/main/amd64/docker-desktop-amd64.deb", 200, "package");
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  FakeBin bin;
  bin.Add("sudo");
  captured io;
  auto both = setuptest::capture(io, [] {
    setup::stepResult a, b;
    // One step runs on a second thread while the other runs here. Their raw calls differ, each
    // naming its own folder, yet they agree once workAs replaces that folder, and no folder is
    // left behind.
    std::thread other([&] { a = setup::ensureDockerDesktop(true, ubuntu); });
    b = setup::ensureDockerDesktop(true, ubuntu);
    other.join();
    return a.status + " " + b.status;
  });
  EXPECT_EQ(both, "installed installed");
  std::vector<std::string> calls = bin.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0], calls[1]);
  EXPECT_EQ(setuptest::workAs(calls[0]), setuptest::workAs(calls[1]));
  EXPECT_EQ(setuptest::entries(tmp.path()), std::vector<std::string>{});
}

// Three failures in turn, each leaving TMPDIR empty. No body is registered, so the server answers
// 404. Next, a response closed early fails the download, and neither failure reaches sudo. Last, a
// full download reaches sudo, whose exit 100 becomes the install error.
TEST(EnsureDockerDesktop, FailedDownloadAndFailedInstall) {
  releaseHost host;
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  FakeBin bin;
  bin.Add("sudo", "exit 100");
  captured io;
  auto missing = setuptest::capture(io, [] { return setup::ensureDockerDesktop(true, ubuntu); });
  EXPECT_EQ(missing.status, "fail");
  EXPECT_EQ(missing.detail, "download failed");
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err->text, "download failed: HTTP 404");
  EXPECT_EQ(setuptest::entries(tmp.path()), std::vector<std::string>{});
  EXPECT_TRUE(bin.Calls().empty());

  // A partial download goes with the step's private folder.
  host.srv.EarlyClose("/linux/main/amd64/docker-desktop-amd64.deb", 4 << 20, 1 << 20);
  auto partial = setuptest::capture(io, [] { return setup::ensureDockerDesktop(true, ubuntu); });
  EXPECT_EQ(partial.detail, "download failed");
  EXPECT_EQ(setuptest::entries(tmp.path()), std::vector<std::string>{});
  EXPECT_TRUE(bin.Calls().empty());

  host.srv.Body("/linux/main/amd64/docker-desktop-amd64.deb", 200, "deb");
  auto failed = setuptest::capture(io, [] { return setup::ensureDockerDesktop(true, ubuntu); });
  EXPECT_EQ(failed.status, "fail");
  EXPECT_EQ(failed.detail, "install failed");
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err->text, "exit status 100");
  EXPECT_EQ(setuptest::entries(tmp.path()), std::vector<std::string>{});
}

// Waits for a file to hold text: "open" is started and not waited for, so it logs on its own.
bool waitForFile(const std::string& path, const std::string& text) {
  // Polls every 10 ms for up to 20 s and returns true as soon as the file's whole content equals
  // text.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (testsupport::ReadFile(path) == text) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The image "mounts" by creating the install program in the mount folder (the attach's sixth
// argument), unless told not to.
const std::string attachScript =
    "if [ \"$1\" = attach ]; then\n"
    "  [ -n \"$NO_INSTALLER\" ] || { /bin/mkdir -p \"$6/Docker.app/Contents/MacOS\" && "
    "/usr/bin/touch \"$6/Docker.app/Contents/MacOS/install\"; }\n"
    "  exit ${ATTACH_EXIT:-0}\n"
    "fi\n"
    "/bin/rm -rf \"$2/Docker.app\"";

// hdiutil attach gets "<image> -nobrowse -quiet -mountpoint <mount>", so the script's $6 is the
// mount folder, and $2 is that same folder for detach. A non-empty USER adds --user=alice to the
// installer and an empty one adds nothing. Docker is then opened with "-a Docker".
TEST(EnsureDockerDesktop, MacMountsInstallsOpensAndDetaches) {
  for (std::string user : {"alice", ""}) {
    releaseHost host;
    host.srv.Body("/mac/main/arm64/Docker.dmg", 200, "dmg");
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path());
    ScopedEnv userEnv("USER", user);
    std::string mount = tmp.path() + "/WORK/lumo-erp-docker-dmg";
    FakeBin bin;
    bin.Add("hdiutil", attachScript);
    bin.Add("sudo");
    testsupport::WriteFile(bin.path("open"), "#!/bin/sh\necho \"$*\" > '" + tmp.file("opened") + "'\n", 0755);
    captured io;
    auto r = setuptest::capture(io, [] { return setup::ensureDockerDesktop(true, darwinArm64); });
    EXPECT_EQ(r.status, "installed");
    EXPECT_TRUE(waitForFile(tmp.file("opened"), "-a Docker\n"));
    std::vector<std::string> calls = setuptest::workAs(bin.Calls());
    std::string install = mount + "/Docker.app/Contents/MacOS/install --accept-license";
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "hdiutil attach " + tmp.path() + "/WORK/Docker.dmg -nobrowse -quiet -mountpoint " + mount,
                         "sudo " + install + (user.empty() ? "" : " --user=alice"),
                         "hdiutil detach " + mount + " -quiet"}));
    // The image and its mount folder went with the step's private folder.
    EXPECT_EQ(setuptest::entries(tmp.path()), std::vector<std::string>{"opened"});
  }
}

// installDockerMac places its mount folder beside the image, here in tmp, and empties it before
// attaching.
TEST(InstallDockerMac, AttachFailureAndMissingInstaller) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  std::string mount = tmp.file("lumo-erp-docker-dmg");
  // A mount folder left with content by an earlier run is made anew.
  sys::MkdirAll(mount + "/old", 0755);
  FakeBin bin;
  bin.Add("hdiutil", attachScript);
  bin.Add("sudo");
  {
    ScopedEnv fail("ATTACH_EXIT", "3");
    ScopedEnv empty("NO_INSTALLER", "1");
    auto err = setup::installDockerMac(tmp.file("Docker.dmg"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "hdiutil attach: exit status 3");
    ASSERT_TRUE(err->cause);
    EXPECT_EQ(err->cause->text, "exit status 3");
    EXPECT_EQ(bin.Calls().size(), 1u) << "no detach without an attach";
    EXPECT_TRUE(sys::IsDir(mount));
    EXPECT_FALSE(sys::Exists(mount + "/old"));
  }
  {
    // attach succeeds but creates no installer: the step fails, yet the image is still detached.
    ScopedEnv empty("NO_INSTALLER", "1");
    auto err = setup::installDockerMac(tmp.file("Docker.dmg"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "Docker install binary not found in DMG");
    EXPECT_EQ(bin.Calls().back(), "hdiutil detach " + mount + " -quiet");
  }
  {
    // Adding sudo again replaces the earlier one. attach now creates the installer, running it
    // fails with status 1, and detach still follows.
    bin.Add("sudo", "exit 1");
    auto err = setup::installDockerMac(tmp.file("Docker.dmg"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "exit status 1");
    EXPECT_EQ(bin.Calls().back(), "hdiutil detach " + mount + " -quiet");
  }
}

// On Windows the downloaded file is run itself with "install --quiet --accept-license --user"; the
// script records $0 and its arguments. Other OSes, and Linux distros with no package family, get
// an error instead.
TEST(InstallDockerDesktop, WindowsRunsTheInstallerItselfAndOthersRefuse) {
  TempDir tmp;
  FakeBin bin;
  testsupport::WriteFile(tmp.file("DockerDesktopInstaller.exe"),
                         "#!/bin/sh\necho \"$0 $*\" > '" + tmp.file("ran") + "'\n", 0755);
  EXPECT_FALSE(setup::installDockerDesktop({"windows", "amd64", "", ""}, tmp.file("DockerDesktopInstaller.exe")));
  EXPECT_EQ(testsupport::ReadFile(tmp.file("ran")),
            tmp.file("DockerDesktopInstaller.exe") + " install --quiet --accept-license --user\n");

  auto os = setup::installDockerDesktop({"plan9", "amd64", "", ""}, "/x");
  ASSERT_TRUE(os);
  EXPECT_EQ(os->text, "unsupported OS: plan9");
  auto family = setup::installDockerLinux({"linux", "amd64", "arch", ""}, "/x");
  ASSERT_TRUE(family);
  EXPECT_EQ(family->text, "unsupported package family");
}

TEST(EnsureDockerDesktop, WindowsDownloadIsSavedUnderItsFixedName) {
  releaseHost host;
  host.srv.Body("/win/main/amd64/Docker Desktop Installer.exe", 200, "MZ");  // the server sees the path decoded
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  FakeBin bin;
  captured io;
  auto r = setuptest::capture(io, [] { return setup::ensureDockerDesktop(true, {"windows", "amd64", "", ""}); });
  // A downloaded file is not executable here, so the run fails; the download is removed all the same.
  EXPECT_EQ(r.status, "fail");
  EXPECT_EQ(r.detail, "install failed");
  // The printed URL keeps its %20 escapes, while the server sees a single request for the decoded
  // path.
  EXPECT_EQ(host.srv.Hits("/win/main/amd64/Docker Desktop Installer.exe"), 1);
  EXPECT_TRUE(contains(io.out, "Downloading " + host.srv.url() + "/win/main/amd64/Docker%20Desktop%20Installer.exe"));
  EXPECT_EQ(setuptest::entries(tmp.path()), std::vector<std::string>{});
}

TEST(EnsureDockerDesktop, TerminalShowsTheInstallSpinner) {
  // stepOnTerminal first registers the body, then runs the step on a terminal. The 3-byte body
  // "deb" shows as "Downloaded 3B" once the progress line is cleared, and the install spinner
  // follows.
  auto t = setuptest::stepOnTerminal(
      [](releaseHost& host) { host.srv.Body("/linux/main/amd64/docker-desktop-amd64.deb", 200, "deb"); },
      [] { return setup::ensureDockerDesktop(true, ubuntu); });
  EXPECT_EQ(t.report, "installed|start Docker Desktop, then erp doctor / erp run dev");
  EXPECT_TRUE(setuptest::inOrder(t.screen, {"Downloading ", "\r\x1b[2KDownloaded 3B",
                                            " Installing Docker Desktop\u2026", "\r\x1b[2K"}))
      << t.screen;
}

// A non-root id, so the apk case below goes through sudo.
uid_t alice() { return 1000; }

// When sudo will ask for a password, the spinner is gone before the prompt: its redraws would wipe
// it and the run would look hung. Each step that runs sudo under its spinner.
TEST(SudoUnderSpinner, PasswordPromptIsNotDrawnOver) {
  // Each case pairs the spinner text with a step that reaches sudo under it: the Desktop install,
  // a Node.js pkg on macOS, and apk run as a non-root user.
  struct {
    std::string spinner;
    std::function<std::string()> step;  // runs in the child, on the terminal
  } cases[] = {
      {"Installing Docker Desktop\u2026",
       [] {
         releaseHost host;
         host.srv.Body("/linux/main/amd64/docker-desktop-amd64.deb", 200, "deb");
         return setuptest::statusDetail(setup::ensureDockerDesktop(true, ubuntu));
       }},
      {"Installing Node.js\u2026",
       [] {
         releaseHost host;
         host.publishNode("v20.99.0", "node-v20.99.0-darwin-arm64.pkg", "pkg");
         return setuptest::statusDetail(setup::ensureNode(true, darwinArm64));
       }},
      {"apk add nodejs npm\u2026",
       [] { return setuptest::statusDetail(setup::ensureNodeAlpine(true, alice)); }},
  };
  for (const auto& c : cases) {
    testsupport::Pty pty([&] {
      TempDir tmp;
      ScopedEnv tmpdir("TMPDIR", tmp.path());
      FakeBin bin;  // the whole PATH: no node, no docker
      bin.Add("apk");
      // "sudo -n" fails, reporting that a password is needed. Otherwise the script prints a
      // prompt, reads a line and succeeds only for secret.
      bin.Add("sudo",
              "if [ \"$1\" = -n ]; then exit 1; fi\n"
              "printf '[sudo] password for alice: '\n"
              "read -r pw || exit 1\n"
              "[ \"$pw\" = secret ]");
      return c.step();
    });
    ASSERT_TRUE(pty.WaitFor("[sudo] password for alice: ")) << pty.Output();
    size_t prompt = pty.Output().find("[sudo] password for alice: ");
    // A spinner still running would redraw several times within this look at the screen.
    pty.Drain(testsupport::Millis(500));
    pty.Send("secret\n");
    ASSERT_EQ(pty.Wait(), 0) << pty.Output();
    EXPECT_EQ(pty.Report().rfind("installed|", 0), 0u) << pty.Report();
    // From the prompt on, the spinner text must never appear again, and the spinner must have been
    // drawn and cleared before the prompt.
    std::string after = pty.Output().substr(prompt);
    EXPECT_FALSE(contains(after, c.spinner)) << after;
    EXPECT_TRUE(setuptest::inOrder(pty.Output(), {" " + c.spinner, "\r\x1b[2K", "[sudo] password for alice: "}))
        << pty.Output();
  }
}

// A sudo that needs no password leaves the spinner running, and nothing is asked off a terminal.
TEST(EnsureDockerDesktop, SudoWithoutPasswordKeepsTheSpinner) {
  // The fake sudo accepts -n, so the password check passes and the spinner stays up. Two calls are
  // recorded: the check "sudo -n true" first, then the install.
  auto t = setuptest::runOnTerminal([] {
    releaseHost host;
    host.srv.Body("/linux/main/amd64/docker-desktop-amd64.deb", 200, "deb");
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path());
    FakeBin bin;
    bin.Add("sudo");
    auto r = setup::ensureDockerDesktop(true, ubuntu);
    std::vector<std::string> calls = setuptest::workAs(bin.Calls());
    return setuptest::statusDetail(r) + "|" + std::to_string(calls.size()) + "|" + calls.front();
  });
  EXPECT_EQ(t.report, "installed|start Docker Desktop, then erp doctor / erp run dev|2|sudo -n true");
  EXPECT_TRUE(setuptest::inOrder(t.screen, {" Installing Docker Desktop\u2026", "\r\x1b[2K"})) << t.screen;
}

}  // namespace
