// The window module's one exported function, called by the executable after dlopen.
#include "installer/native_gui/wizard.h"

extern "C" __attribute__((visibility("default"))) bool lumo_erp_gui_run(
    int version, const installer::GuiPipeline* pipeline, const installer::Options* opts,
    std::optional<sys::Error>* err) {
  if (version != installer::kGuiModuleVersion) return false;
  *err = installer::runWindow(*pipeline, *opts);
  return true;
}

// The exported name must match what the executable looks up.
static_assert(std::string_view(installer::kGuiEntrySymbol) == "lumo_erp_gui_run");
