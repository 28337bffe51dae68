// Linux reading of /proc/<pid>/maps: the file a mapping comes from.
#include "utils/sys/maps.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sys {

namespace {

struct MappedFile {
  bool found = false;
  unsigned devMajor = 0, devMinor = 0;
  unsigned long long inode = 0;
};

}  // namespace

SameMapping CompareMappings(int mapsFd, uintptr_t a, uintptr_t b) {
  MappedFile at[2];
  const uintptr_t addr[2] = {a, b};
  // Lines are short; one longer than the buffer (a long path) is skipped to its end.
  char buf[8192];
  size_t have = 0;
  bool skipping = false;
  // The table of a process with Qt loaded is a few hundred lines; the bound only guards the loop.
  for (size_t total = 0; !(at[0].found && at[1].found) && total < (64u << 20);) {
    ssize_t n = ::read(mapsFd, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    have += static_cast<size_t>(n);
    size_t start = 0;
    for (size_t i = 0; i < have; ++i) {
      if (buf[i] != '\n') continue;
      buf[i] = '\0';
      unsigned long long lo = 0, hi = 0, ino = 0;
      unsigned maj = 0, min = 0;
      if (!skipping && std::sscanf(buf + start, "%llx-%llx %*s %*s %x:%x %llu", &lo, &hi, &maj, &min, &ino) == 5) {
        for (int k = 0; k < 2; ++k) {
          if (!at[k].found && addr[k] >= lo && addr[k] < hi) at[k] = MappedFile{true, maj, min, ino};
        }
      }
      skipping = false;
      start = i + 1;
    }
    std::memmove(buf, buf + start, have - start);
    have -= start;
    if (have == sizeof buf) {
      skipping = true;
      have = 0;
    }
  }
  if (!at[0].found || !at[1].found) return SameMapping::NotFound;
  bool same = at[0].inode != 0 && at[0].inode == at[1].inode && at[0].devMajor == at[1].devMajor &&
              at[0].devMinor == at[1].devMinor;
  return same ? SameMapping::Same : SameMapping::Different;
}

}  // namespace sys
