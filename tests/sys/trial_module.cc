// A module for the trial-load tests: on load it does what LUMO_TRIAL_MODULE_DO says, as a module
// whose loading crashes, aborts, exits or hangs would, as another program that puts a new file
// at the module's path while it is loaded, or as a library that leaves a helper process running.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" __attribute__((visibility("default"))) int lumo_trial_entry() { return 42; }

namespace {

void say(int fd, const char* text) { (void)!::write(fd, text, std::strlen(text)); }

// Adds a line "pid start-time" of this process (the start time as /proc/self/stat gives it) to
// path, so that a test can tell this process from a later one with the same number.
void recordSelf(const char* path) {
  char stat[1024] = {};
  int in = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  ssize_t n = in >= 0 ? ::read(in, stat, sizeof stat - 1) : -1;
  if (in >= 0) ::close(in);
  const char* field = n > 0 ? std::strrchr(stat, ')') : nullptr;
  // The start time is field 22; field 3 follows ") ".
  for (int i = 2; field && i < 22; ++i) field = std::strchr(field + 1, ' ');
  if (!field) return;
  char line[64];
  unsigned long long start = std::strtoull(field + 1, nullptr, 10);
  int len = std::snprintf(line, sizeof line, "%d %llu\n", static_cast<int>(::getpid()), start);
  int out = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return;
  (void)!::write(out, line, static_cast<size_t>(len));
  ::close(out);
}

// Forks a helper that outlives the load: it records itself, then waits forever holding every
// descriptor the load had ("fork-helper"), or runs `sleep 30` ("exec-helper"). Returns once the
// helper has recorded itself (and, for sleep, been replaced by it).
void startHelper(bool execSleep) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    recordSelf(std::getenv("LUMO_TRIAL_MODULE_PID"));
    if (execSleep) {
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    while (true) ::pause();
  }
  ::close(ready[1]);
  char c;
  while (pid > 0 && ::read(ready[0], &c, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
}

__attribute__((constructor)) void onLoad() {
  const char* what = std::getenv("LUMO_TRIAL_MODULE_DO");
  if (!what || !*what) return;
  if (std::strcmp(what, "replace") == 0) {
    // Once: the file moved in is gone from where it came.
    (void)std::rename(std::getenv("LUMO_TRIAL_MODULE_NEW"), std::getenv("LUMO_TRIAL_MODULE_PATH"));
    return;
  }
  if (std::strcmp(what, "fork-helper") == 0 || std::strcmp(what, "exec-helper") == 0) {
    startHelper(std::strcmp(what, "exec-helper") == 0);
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
