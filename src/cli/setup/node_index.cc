// The Node.js release index: read as a stream, its first LTS release and the file for this system.
#include "cli/setup/node_index.h"

#include <cctype>
#include <cstdlib>

#include "cli/setup/docker_desktop.h"
#include "cli/setup/fetch.h"
#include "utils/sys/text.h"

namespace setup {
namespace {

using nlohmann::json;

// Far above any real index (about 300 KB).
constexpr size_t kMaxIndexBytes = size_t{16} << 20;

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

}  // namespace setup
