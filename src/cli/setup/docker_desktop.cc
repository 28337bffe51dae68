// The Docker Desktop step: download the platform's installer and run it the platform's way.
#include "cli/setup/docker_desktop.h"

#include <cstdlib>

#include "cli/setup/alpine.h"
#include "cli/setup/progress.h"
#include "cli/setup/workdir.h"
#include "utils/console/console.h"
#include "utils/console/spinner.h"
#include "utils/envcheck/envcheck.h"
#include "utils/prompt/select.h"
#include "utils/sys/fs.h"
#include "utils/sys/process.h"
#include "utils/sys/text.h"
#include "utils/sys/utf8.h"

namespace setup {
namespace {

// The url and name are left empty, so callers must check err before using either.
dockerInstaller refuse(const std::string& text) { return dockerInstaller{"", "", sys::Error{text, nullptr}}; }

dockerInstaller row(const std::string& path, const std::string& name) {
  // The path is appended to the base, e.g. base + "/mac/main/arm64/Docker.dmg".
  return dockerInstaller{dockerDownloadURL() + path, name, std::nullopt};
}

}  // namespace

std::string dockerDownloadURL() {
#ifdef LUMO_TEST_HOOKS
  // Only in test-hook builds does a non-empty environment value replace the base; an unset or
  // empty one falls back to the build-time URL.
  if (const char* v = std::getenv("LUMO_TEST_DOCKER_DOWNLOAD_URL"); v && *v) return v;
#endif
  return LUMO_DOCKER_DOWNLOAD_URL;
}

std::string dockerWebURL() { return LUMO_DOCKER_WEB_URL; }
std::string dockerDocsURL() { return LUMO_DOCKER_DOCS_URL; }

std::string quoteText(const std::string& whole) {
  // Escaping works on the prefix that sys::QuotablePrefix keeps, and CutText then bounds the
  // escaped result.
  const std::string s(sys::QuotablePrefix(whole));  // only what the cut can show is escaped
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // Printable ASCII passes through, with quote and backslash escaped, so a"b becomes a\"b.
    if (c >= 0x20 && c < 0x7F) {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Other bytes are decoded as UTF-8; a valid character that is neither a control nor an
    // override is copied whole, so accented letters appear unchanged.
    sys::Rune r = sys::DecodeRune(s, i);
    if (r.len != 0 && !sys::IsControlOrOverride(r.cp)) {
      out.append(s, i, r.len);
      i += r.len;
      continue;
    }
    // What remains (bad bytes, C0 controls, DEL, control or override characters) is handled by its
    // first byte; the usual C0 controls get their C escapes.
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default: {
        // A C1 control in UTF-8 is one character, shown as \u00XX; any other byte as \xXX.
        if (r.len == 2 && r.cp < 0xA0) {
          out += sys::Sprintf("\\u%04x", static_cast<unsigned>(r.cp));
          i += 2;
          continue;
        }
        // Any other byte is shown alone (a stray 0xFF gives \xff), and the loop advances one byte,
        // so the bytes after it are examined afresh.
        out += sys::Sprintf("\\x%02x", c);
      }
    }
    ++i;
  }
  // The quotes are added after the cut, so they always enclose the shortened text.
  return "\"" + sys::CutText(out) + "\"";
}

dockerInstaller DockerDesktopDownloadURL(const Platform& p) {
  // On Linux, Alpine is refused, then anything but amd64, then the package family picks the .deb
  // or .rpm file; other families are refused with a documentation link.
  if (p.GOOS == "linux") {
    if (isAlpine(p)) return refuse("Alpine uses Docker Engine (apk), not Docker Desktop");
    if (p.GOARCH != "amd64") return refuse("Docker Desktop for Linux supports amd64 only (got " + p.GOARCH + ")");
    std::string family = linuxPackageFamily(p);
    if (family == "deb") return row("/linux/main/amd64/docker-desktop-amd64.deb", "docker-desktop-amd64.deb");
    if (family == "rpm") return row("/linux/main/amd64/docker-desktop-x86_64.rpm", "docker-desktop-x86_64.rpm");
    return refuse("unsupported Linux distro " + quoteText(p.Distro) + " for Docker Desktop; see " + dockerDocsURL() +
                  "/desktop/setup/install/linux/");
  }
  // macOS and Windows take only amd64 or arm64 in the URL; windows/arm64 gives base +
  // "/win/main/arm64/Docker%20Desktop%20Installer.exe", saved as DockerDesktopInstaller.exe.
  bool knownArch = p.GOARCH == "amd64" || p.GOARCH == "arm64";
  if (p.GOOS == "darwin" && knownArch) return row("/mac/main/" + p.GOARCH + "/Docker.dmg", "Docker.dmg");
  if (p.GOOS == "windows" && knownArch) {
    return row("/win/main/" + p.GOARCH + "/Docker%20Desktop%20Installer.exe", "DockerDesktopInstaller.exe");
  }
  return refuse("unsupported platform " + p.GOOS + "/" + p.GOARCH);
}

std::optional<sys::Error> installDockerMac(const std::string& dmgPath, console::Spinner* spin) {
  // Beside the image, in the step's private folder.
  std::string mount = sys::JoinPath(sys::DirName(dmgPath), "lumo-erp-docker-dmg");
  // Anything left at the mount path is removed first, so it cannot block the mkdir or the attach.
  sys::RemoveAll(mount);
  if (auto err = sys::MkdirAll(mount, 0755)) return err;
  sys::RunResult attach = sys::Run({"hdiutil", {"attach", dmgPath, "-nobrowse", "-quiet", "-mountpoint", mount},
                                    sys::Input::Null, sys::Output::Inherit});
  if (attach.err) return sys::Wrap("hdiutil attach", *attach.err);
  // Detaching runs in the destructor, so every return after a successful attach unmounts the
  // image, the missing-binary and sudo-failure returns included; the detach result is ignored.
  struct detach {
    std::string mount;
    ~detach() { sys::Run({"hdiutil", {"detach", mount, "-quiet"}, sys::Input::Null, sys::Output::Null}); }
  } detachOnExit{mount};

  std::string install = sys::JoinPath(mount, "Docker.app/Contents/MacOS/install");
  if (!sys::Exists(install)) return sys::Error{"Docker install binary not found in DMG", nullptr};
  std::vector<std::string> args = {install, "--accept-license"};
  const char* user = std::getenv("USER");
  // --user is passed only when USER is set and non-empty.
  if (user && *user) args.push_back(std::string("--user=") + user);
  if (auto err = runSudo(args, sys::Input::Inherit, spin).err) return err;
  // Docker is started without waiting and its result is ignored, so success means the installer
  // itself exited cleanly.
  sys::Start({"open", {"-a", "Docker"}, sys::Input::Null, sys::Output::Null});
  return std::nullopt;
}

std::optional<sys::Error> installDockerLinux(const Platform& p, const std::string& pkgPath, console::Spinner* spin) {
  std::vector<std::string> args;
  std::string family = linuxPackageFamily(p);
  // deb installs through apt-get; rpm uses dnf when it is on PATH, else plain rpm -i; any other
  // family fails before sudo.
  if (family == "deb") args = {"apt-get", "install", "-y", pkgPath};
  else if (family == "rpm" && sys::LookPath("dnf").ok()) args = {"dnf", "install", "-y", pkgPath};
  else if (family == "rpm") args = {"rpm", "-i", pkgPath};
  else return sys::Error{"unsupported package family", nullptr};
  return runSudo(args, sys::Input::Inherit, spin).err;
}

std::optional<sys::Error> installDockerDesktop(const Platform& p, const std::string& path, console::Spinner* spin) {
  if (p.GOOS == "linux") return installDockerLinux(p, path, spin);
  if (p.GOOS == "darwin") return installDockerMac(path, spin);
  if (p.GOOS == "windows") {
    // Windows runs the downloaded installer directly, with no sudo, and the spinner is not passed
    // on.
    return sys::Run({path, {"install", "--quiet", "--accept-license", "--user"}, sys::Input::Null,
                     sys::Output::Inherit})
        .err;
  }
  return sys::Error{"unsupported OS: " + p.GOOS, nullptr};
}

stepResult ensureDockerDesktop(bool yes, const Platform& p) {
  const std::string name = dockerComponentName(p);
  envcheck::DockerDesktopStatus st = envcheck::CheckDockerDesktop();
  // Docker counts as present when its CLI works, or when the app is found and the CLI is on PATH;
  // this check comes before the Alpine branch, so a working Docker on Alpine is reported ok.
  if (st.CLIWorks || (st.DesktopAppFound && st.CLIOnPath)) return stepResult{name, "ok", st.Detail, std::nullopt};
  // Alpine branches off before DockerDesktopDownloadURL, which would refuse it.
  if (isAlpine(p)) return ensureDockerEngineAlpine(yes);

  dockerInstaller inst = DockerDesktopDownloadURL(p);
  // Unsupported platforms fail before any prompt or download.
  if (inst.err) return stepResult{name, "fail", "unsupported platform", inst.err};
  console::PrintGray("Docker Desktop not found for " + p.String());
  console::PrintGray("Terms: " + dockerWebURL() + "/legal/docker-subscription-service-agreement/");
  if (!yes) {
    // The default answer is no, so installing needs an explicit yes, unlike the Alpine prompts,
    // which default to yes.
    if (!prompt::Confirm("Download and install latest Docker Desktop for " + p.String() + "?", false)) {
      return stepResult{name, "skipped", "declined by user", std::nullopt};
    }
  } else {
    console::PrintGray("Installing with --yes (license accepted via installer flags)");
  }
  console::PrintGray("Downloading " + inst.url);
  // Everything the step writes, a partial download included, goes when the step ends.
  workDir work;
  // A work folder that could not be made is reported as a download failure.
  if (work.err()) return stepResult{name, "fail", "download failed", work.err()};
  std::string dest = work.file(inst.name);
  if (auto err = DownloadFile(inst.url, dest)) return stepResult{name, "fail", "download failed", err};

  auto spin = console::StartSpin("Installing Docker Desktop\u2026");
  std::optional<sys::Error> err;
  {
    auto lent = work.lend();
    err = installDockerDesktop(p, dest, spin.get());
  }
  // The spinner is stopped before the result is reported, whether the install failed or not.
  spin->Stop();
  if (err) return stepResult{name, "fail", "install failed", err};
  return stepResult{name, "installed", "start Docker Desktop, then erp doctor / erp run dev", std::nullopt};
}

// The platform is detected afresh on each call, and the inner result is converted to the public
// record.
StepResult InstallDockerIfNeeded(bool yes) { return ensureDockerDesktop(yes, DetectPlatform()).exportResult(); }

}  // namespace setup
