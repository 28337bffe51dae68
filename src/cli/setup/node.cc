// The Node.js step: find the first LTS release, download it, check it, install it per system.
#include "cli/setup/node.h"

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "cli/setup/alpine.h"
#include "cli/setup/docker_desktop.h"
#include "cli/setup/progress.h"
#include "utils/console/console.h"
#include "utils/console/spinner.h"
#include "utils/envcheck/envcheck.h"
#include "utils/prompt/select.h"
#include "utils/sys/fs.h"
#include "utils/sys/http.h"
#include "utils/sys/process.h"
#include "utils/sys/text.h"

namespace setup {
namespace {

using nlohmann::json;

sys::Error jsonError(const std::string& what, const json& got) {
  return sys::Error{"json: cannot decode " + std::string(got.type_name()) + " into " + what, nullptr};
}

// A body fetched whole; small files only (the index, the checksum list).
struct fetched {
  int status = 0;
  std::string body;
  std::optional<sys::Error> err;  // no response, or a failed body read
};

fetched fetchText(const std::string& url, bool wantBody) {
  fetched f;
  sys::HttpHandlers h;
  h.onHead = [&](const sys::HttpHead& head) {
    f.status = head.status;
    return wantBody && head.status == 200;
  };
  h.onBody = [&](std::string_view chunk) -> std::optional<sys::Error> {
    f.body.append(chunk);
    return std::nullopt;
  };
  sys::HttpResult r = sys::HttpGet(url, h);
  f.err = r.err;
  return f;
}

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "v" and three dot-separated numbers, like v20.11.1: the version goes into a file name under
// TMPDIR and into the download path, so nothing else from the index may reach them.
bool isReleaseTag(const std::string& v) {
  if (v.size() < 6 || v[0] != 'v') return false;
  int parts = 1;
  bool digit = false;
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] >= '0' && v[i] <= '9') {
      digit = true;
    } else if (v[i] == '.' && digit && parts < 3) {
      ++parts;
      digit = false;
    } else {
      return false;
    }
  }
  return parts == 3 && digit;
}

stepResult nodeResult(const std::string& status, const std::string& detail, std::optional<sys::Error> err = {}) {
  return stepResult{"Node.js", status, detail, std::move(err)};
}

std::optional<sys::Error> installNodeLinux(const std::string& pkgPath) {
  std::string name = baseName(pkgPath);
  const std::string suffix = ".tar.xz";
  if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    name.resize(name.size() - suffix.size());
  std::string extract = sys::JoinPath(sys::TempDir(), "node-extract-" + name);
  sys::RemoveAll(extract);
  if (auto err = sys::MkdirAll(extract, 0755)) return err;
  struct cleanup {
    std::string dir;
    ~cleanup() { sys::RemoveAll(dir); }
  } removeExtract{extract};

  sys::RunResult tar = sys::Run(
      {"tar", {"-xJf", pkgPath, "-C", extract, "--strip-components=1"}, sys::Input::Null, sys::Output::Inherit});
  if (tar.err) return tar.err;
  std::string script = "cp -R " + shellQuote(extract) + "/* /usr/local/ && hash -r 2>/dev/null || true";
  return sys::Run({"sudo", {"bash", "-c", script}, sys::Input::Inherit, sys::Output::Inherit}).err;
}

}  // namespace

std::string nodeDistURL() {
#ifdef LUMO_TEST_HOOKS
  if (const char* v = std::getenv("LUMO_TEST_NODE_DIST_URL"); v && *v) return v;
#endif
  return LUMO_NODE_DIST_URL;
}

std::string nodeDistHost() {
  std::string url = nodeDistURL();
  size_t scheme = url.find("://");
  std::string host = scheme == std::string::npos ? url : url.substr(scheme + 3);
  return host.substr(0, host.find('/'));
}

nodeIndex decodeNodeIndex(const std::string& body) {
  nodeIndex idx;
  json doc;
  try {
    std::istringstream in(body);
    in >> doc;  // one JSON value; whatever follows it is not read
  } catch (const json::exception& e) {
    idx.err = sys::Error{e.what(), nullptr};
    return idx;
  }
  if (doc.is_null()) return idx;
  if (!doc.is_array()) {
    idx.err = jsonError("a list of releases", doc);
    return idx;
  }
  for (const json& el : doc) {
    nodeDistEntry e;
    if (el.is_null()) {
      idx.entries.push_back(e);
      continue;
    }
    if (!el.is_object()) {
      idx.err = jsonError("a release", el);
      return nodeIndex{{}, idx.err};
    }
    if (auto v = el.find("version"); v != el.end() && !v->is_null()) {
      if (!v->is_string()) return nodeIndex{{}, jsonError("a release's version", *v)};
      e.Version = v->get<std::string>();
    }
    if (auto l = el.find("lts"); l != el.end()) e.LTS = *l;
    if (auto f = el.find("files"); f != el.end() && !f->is_null()) {
      if (!f->is_array()) return nodeIndex{{}, jsonError("a release's files", *f)};
      for (const json& name : *f) {
        if (name.is_null()) {
          e.Files.emplace_back();
          continue;
        }
        if (!name.is_string()) return nodeIndex{{}, jsonError("a release's file name", name)};
        e.Files.push_back(name.get<std::string>());
      }
    }
    idx.entries.push_back(std::move(e));
  }
  return idx;
}

bool isLTS(const json& lts) {
  if (lts.is_boolean()) return lts.get<bool>();
  if (lts.is_string()) {
    const auto& s = lts.get_ref<const std::string&>();
    return !s.empty() && s != "false";
  }
  return false;
}

std::string NodeArch(const std::string& goarch) {
  if (goarch == "amd64") return "x64";
  if (goarch == "arm64") return "arm64";
  return goarch;
}

nodeAsset latestNodeLTSAsset(const Platform& p) {
  nodeAsset a;
  fetched f = fetchText(nodeDistURL() + "/dist/index.json", true);
  if (f.err && f.status == 0) {
    a.err = f.err;
    return a;
  }
  if (f.status != 200) {
    a.err = sys::Error{nodeDistHost() + " " + sys::Sprintf("index.json: HTTP %d", f.status), nullptr};
    return a;
  }
  if (f.err) {
    a.err = f.err;
    return a;
  }
  nodeIndex idx = decodeNodeIndex(f.body);
  if (idx.err) {
    a.err = idx.err;
    return a;
  }
  std::string arch = NodeArch(p.GOARCH);
  for (const nodeDistEntry& e : idx.entries) {
    if (!isLTS(e.LTS)) continue;
    std::string file;
    if (p.GOOS == "linux") file = sys::Sprintf("node-%s-linux-%s.tar.xz", e.Version.c_str(), arch.c_str());
    else if (p.GOOS == "darwin") file = sys::Sprintf("node-%s-darwin-%s.pkg", e.Version.c_str(), arch.c_str());
    else if (p.GOOS == "windows") file = sys::Sprintf("node-%s-%s.msi", e.Version.c_str(), arch.c_str());
    else continue;
    if (!isReleaseTag(e.Version)) {
      a.err = sys::Error{nodeDistHost() + " index.json: version " + quoteText(e.Version) + " is not a release tag",
                         nullptr};
      return a;
    }
    a.version = e.Version;
    a.filename = file;
    a.url = nodeDistURL() + sys::Sprintf("/dist/%s/%s", e.Version.c_str(), file.c_str());
    return a;
  }
  a.err = sys::Error{sys::Sprintf("no Node.js LTS build found for %s/%s", p.GOOS.c_str(), p.GOARCH.c_str()), nullptr};
  return a;
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::optional<sys::Error> verifyNodeChecksum(const std::string& version, const std::string& filename,
                                             const std::string& sha256) {
  fetched f = fetchText(nodeDistURL() + "/dist/" + version + "/SHASUMS256.txt", true);
  std::string why;
  if (f.err) why = f.err->text;
  else if (f.status != 200) why = sys::Sprintf("HTTP %d", f.status);
  if (!why.empty()) {
    return sys::Error{"could not read SHASUMS256.txt for " + filename + ": " + why + " (downloaded file has sha256 " +
                          sha256 + ")",
                      nullptr};
  }
  std::istringstream lines(f.body);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string digest, name;
    if (!(fields >> digest >> name)) continue;
    if (!name.empty() && name[0] == '*') name.erase(0, 1);  // binary-mode marker
    if (name != filename) continue;
    for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (digest == sha256) return std::nullopt;
    return sys::Error{"checksum mismatch for " + filename + ": SHASUMS256.txt lists " + digest +
                          ", downloaded file has " + sha256,
                      nullptr};
  }
  return sys::Error{"no checksum for " + filename + " in SHASUMS256.txt (downloaded file has sha256 " + sha256 + ")",
                    nullptr};
}

std::optional<sys::Error> installNodePackage(const Platform& p, const std::string& pkgPath) {
  if (p.GOOS == "linux") return installNodeLinux(pkgPath);
  if (p.GOOS == "darwin") {
    return sys::Run({"sudo", {"installer", "-pkg", pkgPath, "-target", "/"}, sys::Input::Inherit, sys::Output::Inherit})
        .err;
  }
  if (p.GOOS == "windows") {
    return sys::Run({"msiexec", {"/i", pkgPath, "/qn"}, sys::Input::Null, sys::Output::Inherit}).err;
  }
  return sys::Error{"unsupported OS for Node install: " + p.GOOS, nullptr};
}

stepResult ensureNode(bool yes, const Platform& p) {
  envcheck::NodeStatus st = envcheck::CheckNode();
  if (st.Installed) {
    if (st.BelowMin) {
      return nodeResult("warn", sys::Sprintf("%s (CLI expects Node %lld+)", st.Version.c_str(),
                                             static_cast<long long>(envcheck::MinNodeMajor)));
    }
    return nodeResult("ok", st.Version);
  }
  if (isAlpine(p)) return ensureNodeAlpine(yes);

  nodeAsset asset = latestNodeLTSAsset(p);
  if (asset.err) return nodeResult("fail", "could not resolve LTS", asset.err);
  console::PrintGray("Node.js not found \u2014 latest LTS is " + asset.version);
  if (!yes && !prompt::Confirm("Install Node.js LTS " + asset.version + "?", true)) {
    return nodeResult("fail", "not installed (declined)",
                      sys::Error{"Node.js is required; install manually or re-run: erp setup", nullptr});
  }
  std::string dest = sys::JoinPath(sys::TempDir(), asset.filename);
  console::PrintGray("Downloading " + asset.url);
  checkedDownload dl = downloadFileSHA256(asset.url, dest);
  if (dl.err) return nodeResult("fail", "download failed", dl.err);
  struct cleanup {
    std::string file;
    ~cleanup() { sys::Remove(file); }
  } removeDownload{dest};
  // Nothing downloaded runs before it matches the release's published checksum.
  if (auto err = verifyNodeChecksum(asset.version, asset.filename, dl.sha256)) {
    return nodeResult("fail", "download failed", err);
  }

  auto spin = console::StartSpin("Installing Node.js\u2026");
  std::optional<sys::Error> installErr = installNodePackage(p, dest);
  spin->Stop();
  if (installErr) return nodeResult("fail", "install failed", installErr);

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  envcheck::NodeStatus after = envcheck::CheckNode();
  if (after.Installed) return nodeResult("installed", after.Version);
  return nodeResult("installed", "installer finished \u2014 open a new shell if node is not on PATH");
}

StepResult InstallNodeIfNeeded(bool yes) { return ensureNode(yes, DetectPlatform()).exportResult(); }

}  // namespace setup
