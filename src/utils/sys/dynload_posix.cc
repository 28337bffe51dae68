// POSIX run-time loading: dlopen/dlsym, and /proc/self/exe for the executable's own path.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "utils/sys/dynload.h"

namespace sys {

namespace {

bool readAt(int fd, void* buf, size_t n, uint64_t at) {
  ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(at));
  return got >= 0 && static_cast<size_t>(got) == n;
}

// Whether [at, at + count * each) lies inside a file of size bytes, without overflowing.
bool fits(uint64_t at, uint64_t count, uint64_t each, uint64_t size) {
  if (at > size) return false;
  return each == 0 || count <= (size - at) / each;
}

// The loader maps the segments without checking them against the file's size, and touching a
// mapped page past the end raises SIGBUS inside dlopen. So an ELF object of this machine's class
// and byte order must hold every segment and its section header table; anything else that is not
// such an object is left to the loader, which refuses it with its own reason.
bool truncatedElf(int fd, uint64_t size) {
  unsigned char ident[EI_NIDENT];
  if (size < sizeof ident || !readAt(fd, ident, sizeof ident, 0)) return false;
  const unsigned char native[] = {ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3,
                                  sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32,
                                  __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB};
  if (std::memcmp(ident, native, sizeof native) != 0) return false;
  ElfW(Ehdr) eh;
  if (size < sizeof eh || !readAt(fd, &eh, sizeof eh, 0)) return true;
  if (eh.e_phentsize != sizeof(ElfW(Phdr))) return false;
  if (!fits(eh.e_phoff, eh.e_phnum, sizeof(ElfW(Phdr)), size)) return true;
  if (eh.e_shoff != 0 && !fits(eh.e_shoff, eh.e_shnum, eh.e_shentsize, size)) return true;
  std::vector<ElfW(Phdr)> ph(eh.e_phnum);
  if (!ph.empty() && !readAt(fd, ph.data(), ph.size() * sizeof(ElfW(Phdr)), eh.e_phoff)) return true;
  for (const ElfW(Phdr)& p : ph) {
    if (!fits(p.p_offset, p.p_filesz, 1, size)) return true;
  }
  return false;
}

}  // namespace

PathResult ExecutablePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return PathResult{"", Wrap("readlink /proc/self/exe", FromErrno(errno))};
  return PathResult{std::string(buf, static_cast<size_t>(n)), std::nullopt};
}

ModuleResult LoadModule(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return ModuleResult{nullptr, Error{path + ": cannot open shared object file: " + std::strerror(errno), nullptr}};
  }
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && truncatedElf(fd, static_cast<uint64_t>(st.st_size))) {
    ::close(fd);
    return ModuleResult{nullptr, Error{"file is truncated", nullptr}};
  }
  // The loader opens the file that was checked, not whatever the path names by now. The
  // descriptor stays open while the module is loaded, so the loader's name for it stays valid.
  const std::string byFd = "/proc/self/fd/" + std::to_string(fd);
  ::dlerror();
  void* h = ::dlopen(byFd.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h) return ModuleResult{h, std::nullopt};
  ::close(fd);
  const char* why = ::dlerror();
  std::string text = why ? why : path + ": cannot be loaded";
  if (text.rfind(byFd, 0) == 0) text = path + text.substr(byFd.size());
  return ModuleResult{nullptr, Error{text, nullptr}};
}

SymbolResult ModuleSymbol(void* handle, const std::string& name) {
  ::dlerror();
  void* p = ::dlsym(handle, name.c_str());
  const char* why = ::dlerror();
  if (why) return SymbolResult{nullptr, Error{why, nullptr}};
  if (!p) return SymbolResult{nullptr, Error{name + ": symbol is null", nullptr}};
  return SymbolResult{p, std::nullopt};
}

}  // namespace sys
