// POSIX run-time loading: dlopen/dlsym, and /proc/self/exe for the executable's own path.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "utils/sys/dynload.h"

namespace sys {

PathResult ExecutablePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return PathResult{"", Wrap("readlink /proc/self/exe", FromErrno(errno))};
  return PathResult{std::string(buf, static_cast<size_t>(n)), std::nullopt};
}

ModuleResult LoadModule(const std::string& path) {
  ::dlerror();
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h) return ModuleResult{h, std::nullopt};
  const char* why = ::dlerror();
  return ModuleResult{nullptr, Error{why ? why : path + ": cannot be loaded", nullptr}};
}

SymbolResult ModuleSymbol(void* handle, const std::string& name) {
  ::dlerror();
  void* p = ::dlsym(handle, name.c_str());
  const char* why = ::dlerror();
  if (why) return SymbolResult{nullptr, Error{why, nullptr}};
  if (!p) return SymbolResult{nullptr, Error{name + ": symbol is null", nullptr}};
  return SymbolResult{p, std::nullopt};
}

}  // namespace sys
