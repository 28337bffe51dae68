// Tests of comparing two mappings through the text of the kernel's table of mappings.
#include "utils/sys/maps.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using sys::SameMapping;

// A descriptor reading text from its start, as /proc/self/maps is read.
int TableOf(const std::string& text) {
  // A memfd holds the text in memory; seeking back to 0 makes CompareMappings read it from its
  // start. EXPECT is used rather than ASSERT because gtest's ASSERT needs a function that returns
  // void.
  int fd = ::memfd_create("maps", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  return fd;
}

std::string Line(const std::string& range, const std::string& dev, const std::string& inode,
                 const std::string& path) {
  // Builds one table line in the kernel's layout: range, permissions, offset, device, inode,
  // padding, then the path.
  return range + " r--p 00000000 " + dev + " " + inode + "                    " + path + "\n";
}

// On btrfs stat gives the subvolume's device (here 00:31) and the table another one (00:2d); on
// overlayfs stat gives a layer's. Only the table's two lines are compared, so the module loads.
TEST(CompareMappings, TwoLinesOfTheSameTableAreCompared) {
  const std::string filler = Line("7f0000000000-7f0000001000", "08:01", "11", "/usr/lib/libc.so.6");
  // 20000 bytes of path make a line longer than one read, and 2000 filler lines spread the later
  // lines over many reads.
  const std::string longPath(20000, 'x');
  std::string many;
  for (int i = 0; i < 2000; ++i) many += filler;
  // Ranges end exclusive: 0x21000 is the first byte past 20000-21000, so it is NotFound, while
  // 0x2ffff is the last byte of 10000-30000, so both addresses find that one line. Device and
  // inode must both match, and anonymous lines with inode 0 never match, not even each other. In
  // the last case the second range sits after a tab inside the first line, so 0x20000 must not be
  // found.
  struct {
    std::string name, table;
    uintptr_t a, b;
    SameMapping want;
  } cases[] = {
      {"btrfs: the table's device, not stat's",
       Line("10000-12000", "00:2d", "257", "/mnt/top/sub/gui.so") +
           Line("20000-21000", "00:2d", "257", "/mnt/top/sub/gui.so"),
       0x10000, 0x20000, SameMapping::Same},
      {"both addresses in one line", Line("10000-30000", "00:2d", "257", "/m/gui.so"), 0x10000, 0x2ffff,
       SameMapping::Same},
      {"another inode on the same device",
       Line("10000-12000", "00:2d", "258", "/m/gui.so") + Line("20000-21000", "00:2d", "257", "/m/gui.so (deleted)"),
       0x10000, 0x20000, SameMapping::Different},
      {"the same inode on another device",
       Line("10000-12000", "00:2e", "257", "/m/gui.so") + Line("20000-21000", "00:2d", "257", "/m/gui.so"), 0x10000,
       0x20000, SameMapping::Different},
      {"not file-backed", Line("10000-12000", "00:00", "0", "") + Line("20000-21000", "00:00", "0", ""), 0x10000,
       0x20000, SameMapping::Different},
      {"an address past every range's end",
       Line("10000-12000", "00:2d", "257", "/m/gui.so") + Line("20000-21000", "00:2d", "257", "/m/gui.so"), 0x10000,
       0x21000, SameMapping::NotFound},
      {"an empty table", "", 0x10000, 0x20000, SameMapping::NotFound},
      {"lines after a longer one than a read takes, and across many reads",
       Line("10000-12000", "fd:00", "1", longPath) + many +
           Line("7f1000000000-7f1000002000", "00:2d", "257", "/m/gui.so") + many +
           Line("7f2000000000-7f2000001000", "00:2d", "257", "/m/gui.so"),
       0x7f1000000010, 0x7f2000000000, SameMapping::Same},
      {"a long line's tail is not read as a line",
       Line("10000-12000", "00:2d", "257", longPath + "\t20000-21000 r--p 00000000 00:2d 257 /m/gui.so"), 0x10000,
       0x20000, SameMapping::NotFound},
  };
  for (const auto& c : cases) {
    int fd = TableOf(c.table);
    EXPECT_EQ(sys::CompareMappings(fd, c.a, c.b), c.want) << c.name;
    ::close(fd);
  }
}

// This process's own table: two mappings of one file are one file, a file and another are not.
TEST(CompareMappings, ThisProcessesOwnMappings) {
  int file = ::memfd_create("one", MFD_CLOEXEC);
  int other = ::memfd_create("other", MFD_CLOEXEC);
  ASSERT_GE(file, 0);
  ASSERT_GE(other, 0);
  // Each memfd is given one page, so every 4096-byte mapping lies within its file.
  ASSERT_EQ(::ftruncate(file, 4096), 0);
  ASSERT_EQ(::ftruncate(other, 4096), 0);
  void* a = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, file, 0);
  // A private and a shared mapping of the same memfd still name one file, so they compare Same.
  void* b = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, file, 0);
  void* c = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, other, 0);
  ASSERT_NE(a, MAP_FAILED);
  ASSERT_NE(b, MAP_FAILED);
  ASSERT_NE(c, MAP_FAILED);
  auto compare = [](void* x, void* y) {
    // Opened anew for each comparison, so the table read is this process's current one, from its
    // start.
    int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    SameMapping s = sys::CompareMappings(fd, reinterpret_cast<uintptr_t>(x), reinterpret_cast<uintptr_t>(y));
    ::close(fd);
    return s;
  };
  EXPECT_EQ(compare(a, b), SameMapping::Same);
  EXPECT_EQ(compare(a, c), SameMapping::Different);
  ::munmap(a, 4096);
  ::munmap(b, 4096);
  ::munmap(c, 4096);
  ::close(file);
  ::close(other);
}

}  // namespace
