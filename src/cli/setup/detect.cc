// The platform record: detection, its text, and the Linux rules the install steps branch on.
#include "cli/setup/detect.h"

#include <sstream>

#include "utils/sys/fs.h"
#include "utils/sys/text.h"

namespace setup {
namespace {

#if defined(__APPLE__)
constexpr const char* kGOOS = "darwin";
#elif defined(_WIN32)
constexpr const char* kGOOS = "windows";
#elif defined(__linux__)
constexpr const char* kGOOS = "linux";
#else
constexpr const char* kGOOS = "unknown";
#endif

// The machine name (as uname gives it) of the build target.
#if defined(__x86_64__) || defined(_M_X64)
constexpr const char* kMachine = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr const char* kMachine = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr const char* kMachine = "i686";
#elif defined(__arm__)
constexpr const char* kMachine = "armv7l";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
constexpr const char* kMachine = "ppc64le";
#elif defined(__s390x__)
constexpr const char* kMachine = "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr const char* kMachine = "riscv64";
#else
constexpr const char* kMachine = "";
#endif

// os-release is a few hundred bytes; a device or a huge file bound over it is read no further.
constexpr size_t kMaxOSReleaseBytes = size_t{64} << 10;

constexpr const char* kOSReleasePath = "/etc/os-release";
constexpr const char* kAlpineReleasePath = "/etc/alpine-release";

// A shell-style value: one pair of matching quotes around it is dropped.
std::string unquote(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

}  // namespace

// ID and ID_LIKE of an os-release file's content, lower-cased; empty when absent.
void parseOSRelease(const std::string& content, Platform& p) {
  std::istringstream in(content);
  for (std::string line; std::getline(in, line);) {
    std::string t = sys::TrimSpace(line);
    if (t.empty() || t[0] == '#') continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = sys::TrimSpace(t.substr(0, eq));
    std::string value = sys::ToLower(unquote(sys::TrimSpace(t.substr(eq + 1))));
    // Shown on the terminal in the platform text: no control character may pass.
    if (key == "ID") p.Distro = sys::ShortText(value);  // also cut: it is shown in messages
    else if (key == "ID_LIKE") p.IDLike = sys::EscapeText(value);
  }
}

// The platform for a build target; on Linux the distribution comes from the os-release file at
// osReleasePath, and an unreadable file leaves it unknown.
Platform platformFor(const std::string& goos, const std::string& goarch, const std::string& osReleasePath) {
  Platform p{goos, goarch, "", ""};
  if (goos != "linux") return p;
  sys::ReadResult r = sys::ReadFileHead(osReleasePath, kMaxOSReleaseBytes);
  if (!r.err) parseOSRelease(r.data, p);
  return p;
}

bool isAlpineAt(const Platform& p, const std::string& alpineReleasePath) {
  if (p.Distro == "alpine") return true;
  if (p.IDLike.find("alpine") != std::string::npos) return true;
  // Probed afresh on every call and on every system: any entry there counts.
  return sys::Exists(alpineReleasePath);
}

std::string linuxPackageFamilyAt(const Platform& p, const std::string& alpineReleasePath) {
  if (p.Distro == "debian" || p.Distro == "ubuntu") return "deb";
  if (p.Distro == "rhel" || p.Distro == "fedora" || p.Distro == "centos") return "rpm";
  if (p.Distro == "alpine") return "apk";
  static const std::pair<const char*, const char*> likes[] = {
      {"debian", "deb"}, {"ubuntu", "deb"}, {"rhel", "rpm"}, {"fedora", "rpm"}, {"centos", "rpm"}, {"alpine", "apk"},
  };
  for (const auto& [word, family] : likes) {
    if (p.IDLike.find(word) != std::string::npos) return family;
  }
  if (isAlpineAt(p, alpineReleasePath)) return "apk";
  return "";
}

std::string dockerComponentNameAt(const Platform& p, const std::string& alpineReleasePath) {
  return isAlpineAt(p, alpineReleasePath) ? "Docker Engine" : "Docker Desktop";
}

std::string Platform::String() const {
  if (!Distro.empty()) return sys::Sprintf("%s/%s (%s)", GOOS.c_str(), GOARCH.c_str(), Distro.c_str());
  return sys::Sprintf("%s/%s", GOOS.c_str(), GOARCH.c_str());
}

std::string archOfMachine(const std::string& machine) {
  static const std::pair<const char*, const char*> names[] = {
      {"x86_64", "amd64"}, {"amd64", "amd64"}, {"aarch64", "arm64"},   {"arm64", "arm64"},     {"i386", "386"},
      {"i486", "386"},     {"i586", "386"},    {"i686", "386"},        {"armv7l", "arm"},      {"armv6l", "arm"},
      {"ppc64le", "ppc64le"}, {"s390x", "s390x"}, {"riscv64", "riscv64"},
  };
  for (const auto& [name, arch] : names) {
    if (machine == name) return arch;
  }
  return "unknown";
}

Platform DetectPlatform() { return platformFor(kGOOS, archOfMachine(kMachine), kOSReleasePath); }

bool isAlpine(const Platform& p) { return isAlpineAt(p, kAlpineReleasePath); }

std::string linuxPackageFamily(const Platform& p) { return linuxPackageFamilyAt(p, kAlpineReleasePath); }

std::string dockerComponentName(const Platform& p) { return dockerComponentNameAt(p, kAlpineReleasePath); }

std::string DockerComponentName() { return dockerComponentName(DetectPlatform()); }

}  // namespace setup
