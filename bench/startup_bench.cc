// Start-up time of lumo-erp-installer: `-h` as shipped, `-h` with the Qt window module preloaded
// (what linking Qt into the executable would cost), and the gui mode up to the module's display
// probe (its checks, trial load and load included); optionally `-h` and the gui mode of another
// build, with the module beside it. Separate processes in alternating runs; medians.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  int wantStatus;
  std::vector<double> ms;
};

// The current environment without the display variables, plus extra entries.
std::vector<std::string> envWith(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (key == "DISPLAY" || key == "WAYLAND_DISPLAY" || key == "QT_QPA_PLATFORM" || key == "LD_PRELOAD") continue;
    out.push_back(kv);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

double runOnce(const Case& c) {
  std::vector<char*> argv, envp;
  std::vector<std::string> args = c.args, env = c.env;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "spawn %s: %s\n", argv[0], std::strerror(rc));
    std::exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != c.wantStatus) {
    std::fprintf(stderr, "%s: unexpected wait status %d\n", c.name, status);
    std::exit(1);
  }
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: startup_bench <lumo-erp-installer> [runs] [other build's executable]\n");
    return 2;
  }
  std::string exe = argv[1];
  int runs = argc > 2 ? std::atoi(argv[2]) : 100;
  std::string module = exe.substr(0, exe.find_last_of('/') + 1) + "lumo-erp-installer-gui.so";
  std::vector<Case> cases = {
      {"-h", {exe, "-h"}, envWith({}), 0, {}},
      {"-h, Qt module preloaded", {exe, "-h"}, envWith({"LD_PRELOAD=" + module}), 0, {}},
      {"gui mode to the display probe", {exe}, envWith({}), 1, {}},
  };
  // Another build of the executable (for instance the one before a change).
  if (argc > 3) {
    cases.push_back({"-h, other build", {argv[3], "-h"}, envWith({}), 0, {}});
    cases.push_back({"gui mode, other build", {argv[3]}, envWith({}), 1, {}});
  }
  for (auto& c : cases) runOnce(c);  // warm the page cache
  for (int i = 0; i < runs; ++i) {
    for (auto& c : cases) c.ms.push_back(runOnce(c));
  }
  double base = median(cases[0].ms);
  std::printf("start-up, median of %d runs each:\n", runs);
  for (auto& c : cases) {
    double m = median(c.ms);
    std::printf("  %-32s %7.2f ms  (%.1fx of -h)\n", c.name, m, m / base);
  }
  return 0;
}
