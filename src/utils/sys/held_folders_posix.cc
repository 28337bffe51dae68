// POSIX held folders: fixed slots, and a removal that is safe inside a signal handler.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "utils/sys/ending_signals.h"
#include "utils/sys/held_folders.h"

namespace sys {
namespace {

// A slot's life: free, written by its new holder, held, lent to the holder's programs, or being
// removed as the process ends (then it is never used again).
enum : int { kFree, kWriting, kHeld, kLent, kRemoving };

struct slot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};

// Two steps at once in the web installer, a few more in tests.
constexpr int kSlots = 16;
slot g_slots[kSlots];

// Folders below this depth are left; the step's own folders are one or two deep.
constexpr int kMaxDepth = 16;

// Removes what the open folder holds, staying on its file system. Only system calls that are
// safe in a signal handler, and no allocation.
void removeContents(int dir, dev_t dev, int depth) {
  alignas(struct dirent64) char buf[1024];
  // Entries removed while a listing is read may hide others from it: list again until a pass
  // removes nothing.
  for (bool removed = true; removed;) {
    removed = false;
    if (::lseek(dir, 0, SEEK_SET) != 0) return;
    ssize_t n;
    while ((n = ::getdents64(dir, buf, sizeof buf)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
        at += e->d_reclen;
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        if (::unlinkat(dir, name, 0) == 0) {
          removed = true;
          continue;
        }
        if (errno != EISDIR || depth >= kMaxDepth) continue;
        int sub = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        struct stat st;
        if (::fstat(sub, &st) == 0 && st.st_dev == dev) removeContents(sub, dev, depth + 1);
        ::close(sub);
        if (::unlinkat(dir, name, AT_REMOVEDIR) == 0) removed = true;
      }
    }
  }
}

void removeTree(const char* path) {
  int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  struct stat st;
  if (::fstat(dir, &st) == 0) removeContents(dir, st.st_dev, 0);
  ::close(dir);
  ::rmdir(path);
}

bool valid(int i) { return i >= 0 && i < kSlots; }

}  // namespace

int HoldFolder(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  HookEndingSignals();
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!g_slots[i].state.compare_exchange_strong(expected, kWriting)) continue;
    std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
    g_slots[i].state.store(kHeld);
    return i;
  }
  return -1;
}

void LendFolder(int i) {
  if (!valid(i)) return;
  int expected = kHeld;
  if (g_slots[i].state.compare_exchange_strong(expected, kLent)) return;
  // Being removed: the process is ending.
  for (;;) ::pause();
}

void ReturnFolder(int i) {
  if (!valid(i)) return;
  int expected = kLent;
  g_slots[i].state.compare_exchange_strong(expected, kHeld);
}

void ReleaseFolder(int i) {
  if (!valid(i)) return;
  int expected = kHeld;
  g_slots[i].state.compare_exchange_strong(expected, kFree);  // a folder being removed stays so
}

void RemoveHeldFolders() {
  for (slot& s : g_slots) {
    int expected = kHeld;
    if (s.state.compare_exchange_strong(expected, kRemoving)) removeTree(s.path);
  }
}

}  // namespace sys
