// Shared modules loaded at run time, and the path of the running executable.
#pragma once

#include <string>

#include "utils/sys/error.h"

namespace sys {

// The absolute path of the running executable (links resolved).
struct PathResult {
  std::string path;
  std::optional<Error> err;
};
PathResult ExecutablePath();

// A loaded module; it stays loaded until the process ends.
struct ModuleResult {
  void* handle = nullptr;
  // The loader's own reason (escaped, cut, with the module's path), or "file is truncated",
  // "built for another architecture", "file is damaged".
  std::optional<Error> err;
  std::string path;
  std::string loaderName;  // the name the loader knows it by, which its texts show
};
// Loads the module with every symbol bound at once, so a missing one fails here, not later.
// An ELF object cut short, of another machine, or with what loading uses missing or blanked is
// refused before the loader maps it (see elfcheck.h).
ModuleResult LoadModule(const std::string& path);

struct SymbolResult {
  void* address = nullptr;
  std::optional<Error> err;
};
SymbolResult ModuleSymbol(const ModuleResult& module, const std::string& name);

}  // namespace sys
