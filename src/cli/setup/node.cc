// The Node.js step: find the first LTS release, download it, check it, install it per system.
#include "cli/setup/node.h"

#include <chrono>
#include <thread>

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

namespace setup {
namespace {

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

stepResult nodeResult(const std::string& status, const std::string& detail, std::optional<sys::Error> err = {}) {
  return stepResult{"Node.js", status, detail, std::move(err)};
}

// The extraction folder takes the package's name without ".tar.xz":
// "/tmp/w/node-v20.11.1-linux-x64.tar.xz" gives "node-extract-node-v20.11.1-linux-x64" in
// "/tmp/w". A name without that suffix is used whole.
std::optional<sys::Error> installNodeLinux(const std::string& pkgPath, const sys::File& pkg, console::Spinner* spin) {
  std::string name = baseName(pkgPath);
  const std::string suffix = ".tar.xz";
  if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    name.resize(name.size() - suffix.size());
  // Beside the package, in the step's private folder.
  std::string extract = sys::JoinPath(sys::DirName(pkgPath), "node-extract-" + name);
  // A folder left from an earlier run is cleared first, so the later copy into /usr/local takes
  // only this archive's files.
  sys::RemoveAll(extract);
  if (auto err = sys::MkdirAll(extract, 0755)) return err;
  // The destructor removes the extraction folder on every return below, whether tar fails, the
  // copy fails or all succeeds.
  struct cleanup {
    std::string dir;
    ~cleanup() { sys::RemoveAll(dir); }
  } removeExtract{extract};

  // tar reads the very file that was checked, from its descriptor.
  sys::RunResult tar = sys::Run({"tar", {"-xJf", "-", "-C", extract, "--strip-components=1"}, sys::Input::Fd,
                                 sys::Output::Inherit, pkg.fd()});
  // tar reads "-", its standard input, which is pkg's descriptor. --strip-components=1 drops the
  // archive's top folder, so bin, lib and the rest sit directly in extract.
  if (tar.err) return tar.err;
  // Only the shell's path cache is optional: a failed copy fails the install.
  std::string script = "cp -R " + shellQuote(extract) + "/* /usr/local/ && { hash -r 2>/dev/null || true; }";
  return runSudo({"bash", "-c", script}, sys::Input::Inherit, spin).err;
}

}  // namespace

// Each single quote becomes '\'' (close the quote, an escaped quote, reopen it), so a'b turns into
// 'a'\''b' and the shell sees no special characters inside.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Linux installs from the open descriptor; macOS and Windows go by path. Windows runs msiexec
// quietly, with no sudo, null input and no use of spin. Any other GOOS is an error.
std::optional<sys::Error> installNodePackage(const Platform& p, const std::string& pkgPath, const sys::File& pkg,
                                             console::Spinner* spin) {
  if (p.GOOS == "linux") return installNodeLinux(pkgPath, pkg, spin);
  if (p.GOOS == "darwin") return runSudo({"installer", "-pkg", pkgPath, "-target", "/"}, sys::Input::Inherit, spin).err;
  if (p.GOOS == "windows") {
    return sys::Run({"msiexec", {"/i", pkgPath, "/qn"}, sys::Input::Null, sys::Output::Inherit}).err;
  }
  return sys::Error{"unsupported OS for Node install: " + p.GOOS, nullptr};
}

stepResult ensureNode(bool yes, const Platform& p) {
  envcheck::NodeStatus st = envcheck::CheckNode();
  if (st.Installed) {
    // A Node.js that is present is never replaced. One below the minimum major only gives a
    // warning.
    if (st.BelowMin) {
      return nodeResult("warn", sys::Sprintf("%s (CLI expects Node %lld+)", st.Version.c_str(),
                                             static_cast<long long>(envcheck::MinNodeMajor)));
    }
    return nodeResult("ok", st.Version);
  }
  // Alpine takes its own path, before any work folder or index request.
  if (isAlpine(p)) return ensureNodeAlpine(yes);

  // TMPDIR is checked before the release host is asked anything. Everything the step writes, a
  // partial download included, goes when the step ends.
  workDir work;
  if (work.err()) return nodeResult("fail", "download failed", work.err());
  nodeAsset asset = latestNodeLTSAsset(p);
  if (asset.err) return nodeResult("fail", "could not resolve LTS", asset.err);
  console::PrintGray("Node.js not found \u2014 latest LTS is " + asset.version);
  // With yes the prompt is skipped. Otherwise it defaults to yes, and declining fails the step.
  if (!yes && !prompt::Confirm("Install Node.js LTS " + asset.version + "?", true)) {
    return nodeResult("fail", "not installed (declined)",
                      sys::Error{"Node.js is required; install manually or re-run: erp setup", nullptr});
  }
  std::string dest = work.file(asset.filename);
  console::PrintGray("Downloading " + asset.url);
  checkedDownload dl = downloadFileSHA256(asset.url, dest);
  if (dl.err) return nodeResult("fail", "download failed", dl.err);
  // Nothing downloaded runs before it matches the release's published checksum.
  if (auto err = verifyNodeChecksum(asset.version, asset.filename, dl.sha256)) {
    return nodeResult("fail", "download failed", err);
  }

  auto spin = console::StartSpin("Installing Node.js\u2026");
  std::optional<sys::Error> installErr;
  {
    // lent is destroyed as this block ends, which is before the spinner stops and the result is
    // checked.
    auto lent = work.lend();
    installErr = installNodePackage(p, dest, dl.file, spin.get());
  }
  // The spinner is stopped whether or not the install failed.
  spin->Stop();
  if (installErr) return nodeResult("fail", "install failed", installErr);

  // After a short pause Node.js is checked again. If it is still not found, the step is still
  // "installed", with a hint about PATH.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  envcheck::NodeStatus after = envcheck::CheckNode();
  if (after.Installed) return nodeResult("installed", after.Version);
  return nodeResult("installed", "installer finished \u2014 open a new shell if node is not on PATH");
}

// DetectPlatform feeds ensureNode, and the private result is converted to the public StepResult.
StepResult InstallNodeIfNeeded(bool yes) { return ensureNode(yes, DetectPlatform()).exportResult(); }

}  // namespace setup
