// What the loader would meet in a shared object on disk, judged before it maps the file.
#pragma once

#include <cstdint>

namespace sys {

enum class ElfVerdict {
  Loadable,           // nothing found; the loader has the last word (and refuses non-ELF files itself)
  Truncated,          // shorter than an ELF header, or than its own headers say
  OtherArchitecture,  // an ELF object of another machine, class or byte order than this build
  Damaged,            // what loading uses is missing, out of place, or blanked by a tail of zeros
};

// fd is open for reading and size is the file's size. Reads with pread only, a few small parts of
// the file; a file that ends in a long run of zeros is read back to its loaded parts.
ElfVerdict CheckElfObject(int fd, uint64_t size);

}  // namespace sys
