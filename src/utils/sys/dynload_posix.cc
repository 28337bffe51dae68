// POSIX run-time loading: ELF checks then dlopen, dlsym, and /proc/self/exe for the executable's path.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "utils/sys/dynload.h"
#include "utils/sys/elfcheck.h"
#include "utils/sys/text.h"

namespace sys {

namespace {

// A loader text as shown to the user: the module's path instead of the loader's name for its
// descriptor (never a longer one, /proc/self/fd/31 for /proc/self/fd/3), escaped and cut.
std::string loaderText(std::string text, const std::string& byFd, const std::string& path) {
  if (!byFd.empty()) {
    for (size_t at = text.find(byFd); at != std::string::npos; at = text.find(byFd, at)) {
      size_t end = at + byFd.size();
      if (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        at = end;
        continue;
      }
      text.replace(at, byFd.size(), path);
      at += path.size();
    }
  }
  return ShortText(text);
}

const char* verdictText(ElfVerdict v) {
  switch (v) {
    case ElfVerdict::Truncated:
      return "file is truncated";
    case ElfVerdict::OtherArchitecture:
      return "built for another architecture";
    case ElfVerdict::Damaged:
      return "file is damaged";
    case ElfVerdict::Loadable:
      break;
  }
  return nullptr;
}

}  // namespace

PathResult ExecutablePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return PathResult{"", Wrap("readlink /proc/self/exe", FromErrno(errno))};
  return PathResult{std::string(buf, static_cast<size_t>(n)), std::nullopt};
}

ModuleResult LoadModule(const std::string& path) {
  ModuleResult out;
  out.path = path;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.err = Error{loaderText(path + ": cannot open shared object file: " + std::strerror(errno), "", path), nullptr};
    return out;
  }
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (const char* bad = verdictText(CheckElfObject(fd, static_cast<uint64_t>(st.st_size)))) {
      ::close(fd);
      out.err = Error{bad, nullptr};
      return out;
    }
  }
  // The loader opens the file that was checked, not whatever the path names by now. The
  // descriptor stays open while the module is loaded, so the loader's name for it stays valid.
  out.loaderName = "/proc/self/fd/" + std::to_string(fd);
  ::dlerror();
  out.handle = ::dlopen(out.loaderName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (out.handle) return out;
  ::close(fd);
  const char* why = ::dlerror();
  out.err = Error{loaderText(why ? why : path + ": cannot be loaded", out.loaderName, path), nullptr};
  return out;
}

SymbolResult ModuleSymbol(const ModuleResult& module, const std::string& name) {
  ::dlerror();
  void* p = ::dlsym(module.handle, name.c_str());
  const char* why = ::dlerror();
  if (why) return SymbolResult{nullptr, Error{loaderText(why, module.loaderName, module.path), nullptr}};
  if (!p) return SymbolResult{nullptr, Error{loaderText(name + ": symbol is null", "", module.path), nullptr}};
  return SymbolResult{p, std::nullopt};
}

}  // namespace sys
