// What the executable hands to the window module: the pipeline calls as a table, and the entry.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "installer/options.h"
#include "installer/pipeline.h"
#include "utils/sys/error.h"

namespace installer {

// The pipeline calls the window uses. A table rather than symbols of the executable: the module
// then needs nothing from the executable's symbol table, which the linker prunes to what main uses.
struct GuiPipeline {
  std::function<StatusSnapshot()> CollectStatus;
  std::function<Step(bool yes)> EnsureNode;
  std::function<Step(bool yes)> EnsureDocker;
  std::function<Step(const std::string& spec, bool yes)> InstallCLIPackage;
  std::function<std::optional<sys::Error>()> MustLookPath;
  std::function<std::optional<sys::Error>(const std::vector<std::string>& args)> LaunchCLI;
  std::function<std::string(const std::string& a, const std::string& b)> FirstNonEmpty;
  std::function<std::string(const Options& opts)> PackageSpec;
  // The fatal exit ("Error: <text>", status 1); the module's toolkit-fatal handler ends through it.
  std::function<void(const sys::Error& err)> Die;
};

// The real pipeline.
GuiPipeline RealGuiPipeline();

// Bumped whenever GuiPipeline or the entry's signature changes.
inline constexpr int kGuiModuleVersion = 1;
inline constexpr const char* kGuiModuleFile = "lumo-erp-installer-gui.so";
inline constexpr const char* kGuiEntrySymbol = "lumo_erp_gui_run";

// The module's one exported function: runs the window; *err gets the run's error, if any.
// Returns false when the module was built for another version of this interface.
using GuiEntry = bool (*)(int version, const GuiPipeline* pipeline, const Options* opts,
                          std::optional<sys::Error>* err);

}  // namespace installer
