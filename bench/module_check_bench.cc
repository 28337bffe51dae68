// Cost of what runs on the window module before it is loaded: the checks of the file (as built and
// stripped) and the trial load in a child, beside the module's own load in a fresh process.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "utils/sys/dynload.h"
#include "utils/sys/elfcheck.h"

namespace {

// The module's entry, as the executable looks it up.
const char* const kEntry = "lumo_erp_gui_run";

using Clock = std::chrono::steady_clock;

int openModule(const std::string& path, struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    std::exit(1);
  }
  return fd;
}

void print(const char* name, std::vector<double> v, const char* unit, const char* note) {
  std::sort(v.begin(), v.end());
  std::printf("  %-34s %8.1f %s median %8.1f %s p99  %s\n", name, v[v.size() / 2], unit, v[v.size() * 99 / 100], unit,
              note);
}

// Median and 99th percentile of runs checks of the file at path, in microseconds; the page cache is warm.
void measureChecks(const char* name, const std::string& path, int runs) {
  struct stat st;
  int fd = openModule(path, st);
  std::vector<double> us;
  for (int i = 0; i <= runs; ++i) {
    auto start = Clock::now();
    sys::ElfVerdict v = sys::CheckElfObject(fd, static_cast<uint64_t>(st.st_size));
    double t = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (v != sys::ElfVerdict::Loadable) {
      std::fprintf(stderr, "%s: refused\n", path.c_str());
      std::exit(1);
    }
    if (i > 0) us.push_back(t);  // the first one warms the cache
  }
  ::close(fd);
  std::string note = "(" + std::to_string(st.st_size) + " bytes; budget 1000 us)";
  print(name, us, "us", note.c_str());
}

// One trial load as the installer runs it: fork, load and look up in the child, wait for its end.
double trialOnce(const std::string& path, int fd) {
  auto start = Clock::now();
  std::optional<sys::Error> err = sys::ProbeModule(path, kEntry, fd, 20000);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (err) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), err->text.c_str());
    std::exit(1);
  }
  return ms;
}

// One load of the module as the installer's real load meets it (dlopen with every symbol bound,
// and the entry's lookup), timed inside a fresh child.
double loadOnce(const std::string& path) {
  int p[2];
  if (::pipe(p) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto start = Clock::now();
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    double t = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!h || !::dlsym(h, kEntry)) t = -1;
    (void)!::write(p[1], &t, sizeof t);
    ::_exit(0);
  }
  ::close(p[1]);
  double ms = -1;
  if (::read(p[0], &ms, sizeof ms) != static_cast<ssize_t>(sizeof ms)) ms = -1;
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  if (ms < 0) {
    std::fprintf(stderr, "%s: the load failed\n", path.c_str());
    std::exit(1);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: module_check_bench <module> <stripped module> [runs] [trial runs]\n");
    return 2;
  }
  int runs = argc > 3 ? std::atoi(argv[3]) : 1000;
  int trialRuns = argc > 4 ? std::atoi(argv[4]) : 100;
  std::printf("window module check before dlopen, %d runs:\n", runs);
  measureChecks("as built", argv[1], runs);
  measureChecks("stripped", argv[2], runs);
  struct stat st;
  int fd = openModule(argv[1], st);
  std::vector<double> load, trial;
  for (int i = 0; i <= trialRuns; ++i) {  // alternating; the first pair warms the cache
    double l = loadOnce(argv[1]), t = trialOnce(argv[1], fd);
    if (i == 0) continue;
    load.push_back(l);
    trial.push_back(t);
  }
  ::close(fd);
  std::sort(load.begin(), load.end());
  std::sort(trial.begin(), trial.end());
  std::printf("window module trial load, %d runs:\n", trialRuns);
  print("the module's own load (in a child)", load, "ms", "");
  std::string ratio = "(" + std::to_string(trial[trial.size() / 2] / load[load.size() / 2]).substr(0, 4) +
                      "x of the module's own load)";
  print("trial load (fork, load, wait)", trial, "ms", ratio.c_str());
  return 0;
}
