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

// A loaded module and the address of its entry; it stays loaded until the process ends.
struct ModuleResult {
  void* entry = nullptr;
  // The loader's own reason (escaped, cut, naming the module by its path), or "file is truncated",
  // "built for another architecture", "file is damaged", or why the trial load gave no answer.
  std::optional<Error> err;
};

// Loads the module at path (which holds a '/') by that path, so its $ORIGIN is its own folder,
// with every symbol bound at once, and looks up its entry. Before the loader sees the file it is
// checked (elfcheck.h), then loaded once in a child process that does nothing else, so that what
// the loader does with a damaged file (a crash, an abort) ends the child, not this process; the
// child has timeoutMs to answer. In the child and after the real load, the entry must lie in the
// file that was opened and checked, not in one put at the path meanwhile: a page of the checked
// file is mapped, and the kernel's table of mappings must show both as one file.
// The child is forked: call this before any thread is started.
ModuleResult LoadModule(const std::string& path, const std::string& entry, int timeoutMs);

// The trial load alone, as LoadModule runs it on the open file fd (the file the loaded entry must
// come from); for measuring it. No error: the real load may follow.
std::optional<Error> ProbeModule(const std::string& path, const std::string& entry, int fd, int timeoutMs);

}  // namespace sys
