// Checks of an ELF shared object on disk against what the loader and the object's start-up use.
#include "utils/sys/elfcheck.h"

#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

// The running executable's own ELF header, placed by the linker: the machine of this build.
extern "C" const ElfW(Ehdr) __ehdr_start;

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

// The file offset of [addr, addr + len) when a loaded segment takes it from the file; none when
// it is not file-backed (beyond the segments or in their zero-filled part).
std::optional<uint64_t> fileOffset(const std::vector<ElfW(Phdr)>& loads, uint64_t addr, uint64_t len) {
  for (const ElfW(Phdr)& p : loads) {
    if (addr < p.p_vaddr || addr - p.p_vaddr > p.p_filesz) continue;
    if (len > p.p_filesz - (addr - p.p_vaddr)) continue;
    return p.p_offset + (addr - p.p_vaddr);
  }
  return std::nullopt;
}

// Whether the bytes [from, size) are all zero: read back from the end, so a sound file stops at
// once on the non-zero end of its section header table.
bool zerosFrom(int fd, uint64_t from, uint64_t size) {
  char buf[64 * 1024];
  uint64_t end = size, chunk = 4096;
  while (end > from) {
    uint64_t n = std::min<uint64_t>(chunk, end - from);
    chunk = sizeof buf;
    if (!readAt(fd, buf, n, end - n)) return false;
    for (uint64_t i = n; i > 0; --i) {
      if (buf[i - 1] != 0) return false;
    }
    end -= n;
  }
  return true;
}

// The dynamic section and the tables it names, as the loader resolves and relocates with them.
bool dynamicSound(int fd, const std::vector<ElfW(Phdr)>& loads, const ElfW(Phdr)& dynamic) {
  std::optional<uint64_t> at = fileOffset(loads, dynamic.p_vaddr, dynamic.p_filesz);
  if (!at || *at != dynamic.p_offset || dynamic.p_filesz < sizeof(ElfW(Dyn))) return false;
  std::vector<ElfW(Dyn)> dyn(dynamic.p_filesz / sizeof(ElfW(Dyn)));
  if (!readAt(fd, dyn.data(), dyn.size() * sizeof(ElfW(Dyn)), *at)) return false;

  uint64_t value[DT_NUM] = {};
  bool has[DT_NUM] = {};
  bool gnuHash = false, ended = false;
  std::vector<uint64_t> names;  // string table offsets of DT_NEEDED, DT_SONAME, DT_RPATH, DT_RUNPATH
  struct Table {
    uint64_t addr, len;
  };
  std::vector<Table> tables;
  for (const ElfW(Dyn)& d : dyn) {
    if (d.d_tag == DT_NULL) {
      ended = true;
      break;
    }
    uint64_t v = d.d_un.d_val;
    if (d.d_tag >= 0 && d.d_tag < DT_NUM) {
      has[d.d_tag] = true;
      value[d.d_tag] = v;
    }
    switch (d.d_tag) {
      case DT_NEEDED:
      case DT_SONAME:
      case DT_RPATH:
      case DT_RUNPATH:
        names.push_back(v);
        break;
      case DT_GNU_HASH:
        gnuHash = true;
        tables.push_back({v, 16});
        break;
      case DT_VERSYM:
        tables.push_back({v, sizeof(ElfW(Half))});
        break;
      case DT_VERNEED:
        tables.push_back({v, sizeof(ElfW(Verneed))});
        break;
      case DT_VERDEF:
        tables.push_back({v, sizeof(ElfW(Verdef))});
        break;
      default:
        break;
    }
  }
  if (!ended || !has[DT_STRTAB] || !has[DT_STRSZ] || !has[DT_SYMTAB] || !(has[DT_HASH] || gnuHash)) return false;
  // Each table with the bytes of it that must be in the file.
  const std::pair<int, uint64_t> sized[] = {
      {DT_STRTAB, value[DT_STRSZ]},
      {DT_SYMTAB, sizeof(ElfW(Sym))},
      {DT_HASH, 8},
      {DT_RELA, value[DT_RELASZ]},
      {DT_REL, value[DT_RELSZ]},
      {DT_JMPREL, value[DT_PLTRELSZ]},
      {DT_INIT_ARRAY, value[DT_INIT_ARRAYSZ]},
      {DT_FINI_ARRAY, value[DT_FINI_ARRAYSZ]},
      {DT_PREINIT_ARRAY, value[DT_PREINIT_ARRAYSZ]},
      {DT_INIT, 1},
      {DT_FINI, 1},
  };
  for (const auto& [tag, len] : sized) {
    if (has[tag]) tables.push_back({value[tag], len});
  }
#ifdef DT_RELR
  if (has[DT_RELR]) tables.push_back({value[DT_RELR], value[DT_RELRSZ]});
#endif
  for (const Table& t : tables) {
    if (!fileOffset(loads, t.addr, t.len)) return false;
  }

  // Every name the loader looks up: inside the string table, not empty, ended.
  if (names.empty()) return true;
  std::string strtab(value[DT_STRSZ], '\0');
  if (!readAt(fd, strtab.data(), strtab.size(), *fileOffset(loads, value[DT_STRTAB], strtab.size()))) return false;
  for (uint64_t off : names) {
    if (off >= strtab.size() || strtab[off] == '\0' || strtab.find('\0', off) == std::string::npos) return false;
  }
  return true;
}

}  // namespace

ElfVerdict CheckElfObject(int fd, uint64_t size) {
  ElfW(Ehdr) eh;
  if (size < sizeof eh) return ElfVerdict::Truncated;
  if (!readAt(fd, &eh, sizeof eh, 0)) return ElfVerdict::Truncated;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return ElfVerdict::Loadable;
  // Zeros where the kind of object is named: blanked, not foreign.
  if (eh.e_ident[EI_CLASS] == ELFCLASSNONE || eh.e_ident[EI_DATA] == ELFDATANONE || eh.e_machine == EM_NONE) {
    return ElfVerdict::Damaged;
  }
  if (eh.e_ident[EI_CLASS] != __ehdr_start.e_ident[EI_CLASS] || eh.e_ident[EI_DATA] != __ehdr_start.e_ident[EI_DATA] ||
      eh.e_machine != __ehdr_start.e_machine) {
    return ElfVerdict::OtherArchitecture;
  }
  if (eh.e_phentsize != sizeof(ElfW(Phdr))) return ElfVerdict::Loadable;  // the loader names this itself

  // The loader maps the segments without checking them against the file's size, and touching a
  // mapped page past the end raises SIGBUS inside dlopen.
  if (!fits(eh.e_phoff, eh.e_phnum, sizeof(ElfW(Phdr)), size)) return ElfVerdict::Truncated;
  if (eh.e_shoff != 0 && !fits(eh.e_shoff, eh.e_shnum, eh.e_shentsize, size)) return ElfVerdict::Truncated;
  std::vector<ElfW(Phdr)> ph(eh.e_phnum);
  if (!ph.empty() && !readAt(fd, ph.data(), ph.size() * sizeof(ElfW(Phdr)), eh.e_phoff)) {
    return ElfVerdict::Truncated;
  }
  std::vector<ElfW(Phdr)> loads;
  const ElfW(Phdr)* dynamic = nullptr;
  uint64_t loadedEnd = 0;
  for (const ElfW(Phdr)& p : ph) {
    if (!fits(p.p_offset, p.p_filesz, 1, size)) return ElfVerdict::Truncated;
    if (p.p_type == PT_LOAD) {
      loads.push_back(p);
      loadedEnd = std::max<uint64_t>(loadedEnd, p.p_offset + p.p_filesz);
    }
    if (p.p_type == PT_DYNAMIC) dynamic = &p;
  }
  if (!dynamic || !dynamicSound(fd, loads, *dynamic)) return ElfVerdict::Damaged;

  // A copy that reserved the file's size and stopped early leaves zeros up to the end. The section
  // header table that the linker and strip put after the loaded parts is never all zeros, so zeros
  // from the end of the loaded parts (or earlier) up to the end mean the copy stopped in them.
  if (eh.e_shoff >= loadedEnd && eh.e_shnum >= 2 && zerosFrom(fd, loadedEnd, size)) return ElfVerdict::Damaged;
  return ElfVerdict::Loadable;
}

}  // namespace sys
