// Cost of the checks that run on the window module before dlopen, on the module as built and stripped.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "utils/sys/elfcheck.h"

namespace {

// Median and 99th percentile of runs checks of the file at path, in microseconds; the page cache is warm.
void measure(const char* name, const std::string& path, int runs) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    std::exit(1);
  }
  std::vector<double> us;
  for (int i = 0; i <= runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    sys::ElfVerdict v = sys::CheckElfObject(fd, static_cast<uint64_t>(st.st_size));
    double t = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    if (v != sys::ElfVerdict::Loadable) {
      std::fprintf(stderr, "%s: refused\n", path.c_str());
      std::exit(1);
    }
    if (i > 0) us.push_back(t);  // the first one warms the cache
  }
  ::close(fd);
  std::sort(us.begin(), us.end());
  std::printf("  %-12s %8.1f us median %8.1f us p99  (%lld bytes; budget 1000 us)\n", name, us[us.size() / 2],
              us[us.size() * 99 / 100], static_cast<long long>(st.st_size));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: module_check_bench <module> <stripped module> [runs]\n");
    return 2;
  }
  int runs = argc > 3 ? std::atoi(argv[3]) : 1000;
  std::printf("window module check before dlopen, %d runs:\n", runs);
  measure("as built", argv[1], runs);
  measure("stripped", argv[2], runs);
  return 0;
}
