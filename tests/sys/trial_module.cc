// A module for the trial-load tests: on load it does what LUMO_TRIAL_MODULE_DO says, as a module
// whose loading crashes, aborts, exits or hangs would, or as another program that puts a new file
// at the module's path while it is loaded.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" __attribute__((visibility("default"))) int lumo_trial_entry() { return 42; }

namespace {

void say(int fd, const char* text) { (void)!::write(fd, text, std::strlen(text)); }

__attribute__((constructor)) void onLoad() {
  const char* what = std::getenv("LUMO_TRIAL_MODULE_DO");
  if (!what || !*what) return;
  if (std::strcmp(what, "replace") == 0) {
    // Once: the file moved in is gone from where it came.
    (void)std::rename(std::getenv("LUMO_TRIAL_MODULE_NEW"), std::getenv("LUMO_TRIAL_MODULE_PATH"));
    return;
  }
  say(1, "trial module: out\n");
  say(2, "trial module: err\n");
  if (std::strcmp(what, "segv") == 0) ::raise(SIGSEGV);
  if (std::strcmp(what, "abort") == 0) std::abort();
  if (std::strcmp(what, "loader-abort") == 0) {
    say(2, "Inconsistency detected by ld.so: dl-reloc.c: 1: _dl_relocate_object: Assertion failed!\n");
    ::_exit(127);
  }
  if (std::strcmp(what, "exit") == 0) ::_exit(0);
  if (std::strcmp(what, "hang") == 0) {
    if (FILE* f = std::fopen(std::getenv("LUMO_TRIAL_MODULE_PID"), "w")) {
      std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
      std::fclose(f);
    }
    while (true) ::pause();
  }
}

}  // namespace
