// The release host's SHASUMS256.txt: the published digest of a downloaded Node.js file.
#include "cli/setup/node_sums.h"

#include <cctype>
#include <sstream>

#include "cli/setup/fetch.h"
#include "cli/setup/node_index.h"
#include "utils/sys/text.h"

namespace setup {
namespace {

// Far above any real checksum list.
constexpr size_t kMaxSumsBytes = size_t{1} << 20;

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

}  // namespace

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

}  // namespace setup
