// The Node.js step: find the first LTS release, download it, check it, install it per system.
#include "cli/setup/node.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

#include "cli/setup/alpine.h"
#include "cli/setup/docker_desktop.h"
#include "cli/setup/progress.h"
#include "cli/setup/workdir.h"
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

// Size limits of the two small bodies: far above any real index (about 300 KB) or checksum list.
constexpr size_t kMaxIndexBytes = size_t{16} << 20;
constexpr size_t kMaxSumsBytes = size_t{1} << 20;

// A small body read as it streams. `enough` is shown the body so far after every chunk and gives
// its useful length once that is known; the read stops there, and whatever the host sends or
// does after it no longer matters.
struct fetched {
  int status = 0;
  std::string body;
  std::optional<sys::Error> err;  // no response, a failed body read, or the size limit
};

using enoughFn = std::function<std::optional<size_t>(const std::string& body)>;

fetched fetchText(const std::string& url, bool wantBody, size_t maxBytes, const enoughFn& enough) {
  fetched f;
  bool complete = false;
  std::optional<sys::Error> limitErr;
  sys::HttpHandlers h;
  h.onHead = [&](const sys::HttpHead& head) {
    f.status = head.status;
    return wantBody && head.status == 200;
  };
  h.onBody = [&](std::string_view chunk) -> std::optional<sys::Error> {
    f.body.append(chunk);
    std::optional<size_t> end = enough(f.body);
    if ((end ? *end : f.body.size()) > maxBytes) {
      limitErr = sys::Error{sys::Sprintf("%s: body larger than %zu MiB", url.c_str(), maxBytes >> 20), nullptr};
      return limitErr;
    }
    if (!end) return std::nullopt;
    f.body.resize(*end);
    complete = true;
    return sys::Error{"enough read", nullptr};  // ends the transfer; not a failure
  };
  sys::HttpResult r = sys::HttpGet(url, h);
  if (limitErr) f.err = limitErr;
  else if (!complete) f.err = r.err;
  return f;
}

// Finds the end of the first JSON value of a growing text without decoding it: the closing
// bracket of an array or object, the closing quote of a string, or the end of a bare word.
struct jsonValueEnd {
  size_t pos = 0;
  int depth = 0;
  bool started = false, bare = false, inString = false, escaped = false;

  std::optional<size_t> operator()(const std::string& body) {
    for (; pos < body.size(); ++pos) {
      char c = body[pos];
      if (!started) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        started = true;
        if (c == '[' || c == '{') depth = 1;
        else if (c == '"') inString = true;
        else bare = true;
        continue;
      }
      if (bare) {
        bool word = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        if (!word) return pos;
        continue;
      }
      if (inString) {
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') {
          inString = false;
          if (depth == 0) return pos + 1;
        }
        continue;
      }
      if (c == '"') inString = true;
      else if (c == '[' || c == '{') ++depth;
      else if ((c == ']' || c == '}') && --depth == 0) return pos + 1;
    }
    return std::nullopt;
  }
};

// Fields of a SHASUMS256.txt line: the digest and the file name without its binary-mode marker.
bool sumsFields(const std::string& line, std::string& digest, std::string& name) {
  std::istringstream fields(line);
  if (!(fields >> digest >> name)) return false;
  if (!name.empty() && name[0] == '*') name.erase(0, 1);
  return true;
}

// The list is read up to the end of the first line that names the file.
struct sumsLineEnd {
  std::string filename;
  size_t pos = 0;

  std::optional<size_t> operator()(const std::string& body) {
    for (size_t nl; (nl = body.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      std::string digest, name;
      if (sumsFields(body.substr(pos, nl - pos), digest, name) && name == filename) return nl + 1;
    }
    return std::nullopt;
  }
};

bool isSha256Hex(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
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

// Reads the index as a stream of JSON events, without building its tree: an index of a million
// empty objects costs no more than its text. Of each element only "version", "lts" and "files"
// are looked at, and only the first element whose "lts" counts is kept. As with a whole decode, a
// syntax error anywhere wins over a value of the wrong type.
struct indexReader {
  // Where the value of the next event lands.
  enum class slot { ignored, top, element, version, lts, files, fileName };

  std::optional<nodeDistEntry> firstLTS;
  std::optional<sys::Error> typeErr, syntaxErr;

  int depth = 0;  // open arrays and objects that are looked at: the index, an element, its files
  int skip = 0;   // open arrays and objects inside a value that is not looked at
  slot key2 = slot::ignored;  // the slot of the current key of an element
  nodeDistEntry entry;

  slot where() const {
    if (skip > 0 || typeErr) return slot::ignored;
    if (depth == 0) return slot::top;
    if (depth == 1) return slot::element;
    if (depth == 2) return key2;
    return slot::fileName;
  }

  bool wrongType(slot s, const char* type) {
    static const char* const into[] = {"", "a list of releases", "a release", "a release's version", "",
                                       "a release's files", "a release's file name"};
    typeErr = sys::Error{"json: cannot decode " + std::string(type) + " into " + into[static_cast<int>(s)], nullptr};
    return true;
  }

  bool endEntry(nodeDistEntry e) {
    if (!firstLTS && isLTS(e.LTS)) firstLTS = std::move(e);
    return true;
  }

  // A number, a boolean or binary data.
  bool scalar(const char* type, json v) {
    slot s = where();
    if (s == slot::ignored) return true;
    if (s == slot::lts) {
      entry.LTS = std::move(v);
      return true;
    }
    return wrongType(s, type);
  }

  bool open(bool array) {
    slot s = where();
    if (s == slot::top && array) {
      ++depth;
      return true;
    }
    if (s == slot::element && !array) {
      entry = nodeDistEntry{};
      ++depth;
      return true;
    }
    if (s == slot::files && array) {
      ++depth;
      return true;
    }
    ++skip;
    // Only a flag or a name counts as LTS: a list or an object is kept empty, never copied.
    if (s == slot::lts) entry.LTS = array ? json::array() : json::object();
    if (s == slot::ignored || s == slot::lts) return true;
    return wrongType(s, array ? "array" : "object");
  }

  bool close() {
    if (skip > 0) {
      --skip;
      return true;
    }
    if (--depth == 1) endEntry(std::move(entry));
    return true;
  }

  bool null() {
    slot s = where();
    if (s == slot::element) return endEntry(nodeDistEntry{});
    if (s == slot::lts) entry.LTS = nullptr;
    if (s == slot::fileName) entry.Files.emplace_back();
    return true;  // the index or a field as if absent
  }
  bool string(std::string& v) {
    slot s = where();
    if (s == slot::version) entry.Version = std::move(v);
    else if (s == slot::lts) entry.LTS = std::move(v);
    else if (s == slot::fileName) entry.Files.push_back(std::move(v));
    else if (s != slot::ignored) wrongType(s, "string");
    return true;
  }
  bool boolean(bool v) { return scalar("boolean", v); }
  bool number_integer(json::number_integer_t v) { return scalar("number", v); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar("number", v); }
  bool number_float(json::number_float_t v, const std::string&) { return scalar("number", v); }
  bool binary(json::binary_t&) { return scalar("binary", nullptr); }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (skip == 0 && !typeErr && depth == 2) {
      key2 = k == "version" ? slot::version : k == "lts" ? slot::lts : k == "files" ? slot::files : slot::ignored;
    }
    return true;
  }

  // The decoder quotes what it read: escaped, and cut when long.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string what = e.what();
    const std::string marker = "; last read: '";
    size_t at = what.find(marker);
    if (at != std::string::npos && what.back() == '\'') {
      size_t from = at + marker.size();
      std::string_view token = std::string_view(what).substr(from, what.size() - 1 - from);
      syntaxErr = sys::Error{sys::EscapeText(what.substr(0, from)) + sys::ShortText(token) + "'", nullptr};
    } else {
      syntaxErr = sys::Error{sys::EscapeText(what), nullptr};
    }
    return false;
  }
};

stepResult nodeResult(const std::string& status, const std::string& detail, std::optional<sys::Error> err = {}) {
  return stepResult{"Node.js", status, detail, std::move(err)};
}

std::optional<sys::Error> installNodeLinux(const std::string& pkgPath, const sys::File& pkg, console::Spinner* spin) {
  std::string name = baseName(pkgPath);
  const std::string suffix = ".tar.xz";
  if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    name.resize(name.size() - suffix.size());
  // Beside the package, in the step's private folder.
  std::string extract = sys::JoinPath(sys::DirName(pkgPath), "node-extract-" + name);
  sys::RemoveAll(extract);
  if (auto err = sys::MkdirAll(extract, 0755)) return err;
  struct cleanup {
    std::string dir;
    ~cleanup() { sys::RemoveAll(dir); }
  } removeExtract{extract};

  // tar reads the very file that was checked, from its descriptor.
  sys::RunResult tar = sys::Run({"tar", {"-xJf", "-", "-C", extract, "--strip-components=1"}, sys::Input::Fd,
                                 sys::Output::Inherit, pkg.fd()});
  if (tar.err) return tar.err;
  // Only the shell's path cache is optional: a failed copy fails the install.
  std::string script = "cp -R " + shellQuote(extract) + "/* /usr/local/ && { hash -r 2>/dev/null || true; }";
  return runSudo({"bash", "-c", script}, sys::Input::Inherit, spin).err;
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
  indexReader reader;
  json::sax_parse(body.begin(), body.end(), &reader, json::input_format_t::json, false);
  nodeIndex idx;
  if (reader.syntaxErr) idx.err = reader.syntaxErr;
  else if (reader.typeErr) idx.err = reader.typeErr;
  else idx.firstLTS = std::move(reader.firstLTS);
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
  if (goarch == "arm") return "armv7l";  // the name of Node.js's 32-bit ARM builds
  return goarch;
}

nodeAsset latestNodeLTSAsset(const Platform& p) {
  nodeAsset a;
  fetched f = fetchText(nodeDistURL() + "/dist/index.json", true, kMaxIndexBytes, jsonValueEnd{});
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
  // The first LTS entry gives the release; on a system without a file pattern none does.
  const std::string v = idx.firstLTS ? idx.firstLTS->Version : "";
  std::string file;
  if (idx.firstLTS) {
    if (p.GOOS == "linux") file = sys::Sprintf("node-%s-linux-%s.tar.xz", v.c_str(), arch.c_str());
    else if (p.GOOS == "darwin") file = sys::Sprintf("node-%s-darwin-%s.pkg", v.c_str(), arch.c_str());
    else if (p.GOOS == "windows") file = sys::Sprintf("node-%s-%s.msi", v.c_str(), arch.c_str());
  }
  if (!file.empty()) {
    if (!isReleaseTag(v)) {
      a.err = sys::Error{nodeDistHost() + " index.json: version " + quoteText(v) + " is not a release tag", nullptr};
      return a;
    }
    a.version = v;
    a.filename = file;
    a.url = nodeDistURL() + sys::Sprintf("/dist/%s/%s", v.c_str(), file.c_str());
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
  fetched f = fetchText(nodeDistURL() + "/dist/" + version + "/SHASUMS256.txt", true, kMaxSumsBytes,
                        sumsLineEnd{filename});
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
    std::string digest, name;
    if (!sumsFields(line, digest, name) || name != filename) continue;
    // Only a digest is ever shown: anything else on the line may be terminal codes.
    if (!isSha256Hex(digest)) {
      return sys::Error{"malformed line for " + filename + " in SHASUMS256.txt (downloaded file has sha256 " + sha256 +
                            ")",
                        nullptr};
    }
    digest = sys::ToLower(digest);
    if (digest == sha256) return std::nullopt;
    return sys::Error{"checksum mismatch for " + filename + ": SHASUMS256.txt lists " + digest +
                          ", downloaded file has " + sha256,
                      nullptr};
  }
  return sys::Error{"no checksum for " + filename + " in SHASUMS256.txt (downloaded file has sha256 " + sha256 + ")",
                    nullptr};
}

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
  // Everything the step writes, a partial download included, goes when the step ends.
  workDir work;
  if (work.err()) return nodeResult("fail", "download failed", work.err());
  std::string dest = work.file(asset.filename);
  console::PrintGray("Downloading " + asset.url);
  checkedDownload dl = downloadFileSHA256(asset.url, dest);
  if (dl.err) return nodeResult("fail", "download failed", dl.err);
  // Nothing downloaded runs before it matches the release's published checksum.
  if (auto err = verifyNodeChecksum(asset.version, asset.filename, dl.sha256)) {
    return nodeResult("fail", "download failed", err);
  }

  auto spin = console::StartSpin("Installing Node.js\u2026");
  std::optional<sys::Error> installErr = installNodePackage(p, dest, dl.file, spin.get());
  spin->Stop();
  if (installErr) return nodeResult("fail", "install failed", installErr);

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  envcheck::NodeStatus after = envcheck::CheckNode();
  if (after.Installed) return nodeResult("installed", after.Version);
  return nodeResult("installed", "installer finished \u2014 open a new shell if node is not on PATH");
}

StepResult InstallNodeIfNeeded(bool yes) { return ensureNode(yes, DetectPlatform()).exportResult(); }

}  // namespace setup
