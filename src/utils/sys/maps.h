// Whether two mappings of this process come from one file, as the kernel's table of mappings says.
#pragma once

#include <cstdint>

namespace sys {

enum class SameMapping {
  Same,       // both file-backed, with the same device and inode as the table prints them
  Different,  // another file, or one of them not file-backed
  NotFound,   // no line of the table holds one of the addresses
};

// Reads the table open at mapsFd (the text of /proc/self/maps) and compares the lines that hold
// the addresses a and b. Only the table is read: the device that stat gives differs from the
// table's on btrfs (one per subvolume) and on overlayfs, so only two lines of it are compared.
SameMapping CompareMappings(int mapsFd, uintptr_t a, uintptr_t b);

}  // namespace sys
