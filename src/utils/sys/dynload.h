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
  std::optional<Error> err;  // the loader's own reason, or "file is truncated"
};
// Loads the module with every symbol bound at once, so a missing one fails here, not later.
// An ELF object shorter than its own headers say is refused before the loader maps it.
ModuleResult LoadModule(const std::string& path);

struct SymbolResult {
  void* address = nullptr;
  std::optional<Error> err;
};
SymbolResult ModuleSymbol(void* handle, const std::string& name);

}  // namespace sys
