// The window front-end as users start it: the real executable and its module, in child processes.
#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/installer/machine.h"
#include "tests/support/session.h"
#include "tests/support/support.h"

namespace {

using testsupport::Machine;
using testsupport::ProcessResult;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs the installer with these variables removed from the environment, through env(1).
ProcessResult RunWithout(Machine& m, const std::vector<std::string>& unset, const std::vector<std::string>& args,
                         const std::string& exe = testsupport::InstallerExe()) {
  std::vector<std::string> argv = {"/usr/bin/env"};
  for (const auto& name : unset) argv.insert(argv.end(), {"-u", name});
  argv.push_back(exe);
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::RunProgram(argv, "", m.env());
}

TEST(WindowStart, WithoutADisplayTheRunEndsWithAnErrorNotACrash) {
  const std::string noDisplay = "Error: cannot open window: no display available (use --terminal or --web instead)\n";
  struct {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    std::string err;  // exact, or empty: then only the prefix is checked
  } cases[] = {
      {"nothing set", {}, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, noDisplay},
      // A display name that no server answers.
      {"dead X display", {{"DISPLAY", ":7391"}}, {"WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, noDisplay},
      // Wayland named, but this machine has no Wayland platform plugin.
      {"wayland without plugin", {{"WAYLAND_DISPLAY", "wayland-7391"}}, {"DISPLAY", "QT_QPA_PLATFORM"}, noDisplay},
      // The toolkit's own fatal error goes through the message handler.
      {"unknown platform", {{"QT_QPA_PLATFORM", "no-such-platform"}}, {"DISPLAY", "WAYLAND_DISPLAY"}, ""},
  };
  for (const auto& c : cases) {
    Machine m;
    m.extraEnv = c.env;
    m.extraEnv["XDG_RUNTIME_DIR"] = m.dir();
    ProcessResult r = RunWithout(m, c.unset, {"--skip-docker"});
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;  // not 128+SIGABRT
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << c.name;
    } else {
      // The toolkit's warning naming the platform, then our one error line, last.
      EXPECT_TRUE(Has(r.err, "no-such-platform")) << r.err;
      size_t at = r.err.find("Error: cannot open window: ");
      ASSERT_NE(at, std::string::npos) << r.err;
      EXPECT_TRUE(at == 0 || r.err[at - 1] == '\n') << r.err;
      EXPECT_EQ(r.err.find('\n', at), r.err.size() - 1) << r.err;
    }
  }
}

TEST(WindowStart, TheExecutableLinksNoQtAndNoXLibrary) {
  ProcessResult r = testsupport::RunProgram({"/usr/bin/ldd", testsupport::InstallerExe()});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(Has(r.out, "libc.so")) << r.out;
  for (const char* lib : {"libQt", "libxcb", "libX11", "libGL", "libEGL"}) {
    EXPECT_FALSE(Has(r.out, lib)) << lib << " in\n" << r.out;
  }
}

// The executable copied alone into a folder of its own: the module is not beside it.
struct LoneExe {
  std::string exe, module;
  explicit LoneExe(Machine& m)
      : exe(m.dir() + "/app/lumo-erp-installer"), module(m.dir() + "/app/lumo-erp-installer-gui.so") {
    EXPECT_EQ(testsupport::RunProgram({"/bin/mkdir", "-p", m.dir() + "/app"}).status, 0);
    EXPECT_EQ(testsupport::RunProgram({"/bin/cp", testsupport::InstallerExe(), exe}).status, 0);
    m.extraEnv["QT_QPA_PLATFORM"] = "offscreen";
  }
};

TEST(WindowStart, AMissingOrBrokenModuleIsAClearErrorAndOtherModesStillRun) {
  struct {
    std::string name;
    std::string moduleContent;  // empty: no module file
    std::string reason;
  } cases[] = {
      {"missing", "", "cannot open shared object file: No such file or directory"},
      {"broken", std::string(4096, 'x'), "invalid ELF header"},
  };
  for (const auto& c : cases) {
    Machine m;
    LoneExe lone(m);
    const std::string& exe = lone.exe;
    const std::string& module = lone.module;
    if (!c.moduleContent.empty()) testsupport::WriteFile(module, c.moduleContent, 0755);

    ProcessResult gui = testsupport::RunProgram({exe, "--gui"}, "", m.env());
    EXPECT_EQ(gui.status, 1) << c.name;
    EXPECT_EQ(gui.err.rfind("Error: cannot load the window front-end: " + module + ": ", 0), 0u) << gui.err;
    EXPECT_TRUE(Has(gui.err, c.reason)) << gui.err;
    EXPECT_TRUE(Has(gui.err, "(use --terminal or --web instead)\n")) << gui.err;

    m.bin().Add("node", "echo v20.11.1");
    m.FakeNpmInstallingCLI();
    ProcessResult direct = testsupport::RunProgram({exe, "--direct", "--skip-docker", "--no-launch"}, "", m.env());
    EXPECT_EQ(direct.status, 0) << c.name << ": " << direct.err;
    EXPECT_TRUE(Has(direct.out, "Install complete.")) << direct.out;

    ProcessResult help = testsupport::RunProgram({exe, "-h"}, "", m.env());
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err.rfind("Virel ERP Installer — ", 0), 0u);
  }
}

std::string RealModule() {
  std::string exe = testsupport::InstallerExe();
  return testsupport::ReadFile(exe.substr(0, exe.rfind('/')) + "/lumo-erp-installer-gui.so");
}

const std::string kLoadError = "Error: cannot load the window front-end: ";
const std::string kTruncated = kLoadError + "file is truncated (use --terminal or --web instead)\n";
const std::string kDamaged = kLoadError + "file is damaged (use --terminal or --web instead)\n";
const std::string kOtherArch = kLoadError + "built for another architecture (use --terminal or --web instead)\n";
const std::string kNoDisplay = "Error: cannot open window: no display available (use --terminal or --web instead)\n";

// The gui mode of a lone executable whose module holds these bytes: on the offscreen platform,
// or with no display at all (then a module that loads ends at the display probe).
ProcessResult RunWithModule(const std::string& module, bool display) {
  Machine m;
  LoneExe lone(m);
  testsupport::WriteFile(lone.module, module, 0755);
  m.extraEnv["XDG_RUNTIME_DIR"] = m.dir();
  // A module that loads would keep its window open: end it after a while, with status 124.
  if (display) return testsupport::RunProgram({"/usr/bin/timeout", "60", lone.exe, "--gui"}, "", m.env());
  return RunWithout(m, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, {"--gui"}, lone.exe);
}

// The module cut short, as by an interrupted copy or unpack: refused before the loader maps it,
// which would otherwise end the run with SIGBUS. Shorter than an ELF header counts as cut short too.
TEST(WindowStart, ATruncatedModuleIsALoadErrorNotACrash) {
  std::string whole = RealModule();
  for (size_t size : {0, 10, 63, 1000, 4096, 8192, 20000, 40000, 70000}) {
    ASSERT_GT(whole.size(), size);
    Machine m;
    LoneExe lone(m);
    testsupport::WriteFile(lone.module, whole.substr(0, size), 0755);
    ProcessResult r = testsupport::RunProgram({lone.exe, "--gui"}, "", m.env());
    EXPECT_EQ(r.status, 1) << size << " bytes: " << r.err;
    EXPECT_EQ(r.err, kTruncated) << size << " bytes";
  }
}

// The module's program headers, read from its bytes.
std::vector<ElfW(Phdr)> ProgramHeaders(const std::string& elf) {
  ElfW(Ehdr) eh;
  std::memcpy(&eh, elf.data(), sizeof eh);
  std::vector<ElfW(Phdr)> ph(eh.e_phnum);
  std::memcpy(ph.data(), elf.data() + eh.e_phoff, ph.size() * sizeof(ElfW(Phdr)));
  return ph;
}

// What an interrupted copy that reserved the file's size first leaves: the right size, zeros from
// some offset to the end. Without the check the loader or the module's start-up ran into the zeros
// (SIGSEGV).
TEST(WindowStart, AModuleWhoseTailIsZerosIsDamagedNotACrash) {
  std::string whole = RealModule();
  std::vector<std::pair<std::string, size_t>> offsets = {{"program headers", 100}};
  size_t loadedEnd = 0;
  for (const ElfW(Phdr)& p : ProgramHeaders(whole)) {
    if (p.p_type == PT_LOAD) {
      offsets.push_back({"inside a loaded segment at " + std::to_string(p.p_offset), p.p_offset + p.p_filesz / 2});
      loadedEnd = std::max<size_t>(loadedEnd, p.p_offset + p.p_filesz);
    }
    if (p.p_type == PT_DYNAMIC) offsets.push_back({"the dynamic section", p.p_offset + 40});
  }
  offsets.push_back({"the last bytes loaded", loadedEnd - 8});
  for (const auto& [where, at] : offsets) {
    std::string module = whole.substr(0, at) + std::string(whole.size() - at, '\0');
    for (bool display : {true, false}) {
      ProcessResult r = RunWithModule(module, display);
      EXPECT_EQ(r.status, 1) << where << (display ? "" : ", no display") << ": " << r.err;
      EXPECT_EQ(r.err, kDamaged) << where << (display ? "" : ", no display");
    }
  }
}

// The dynamic section read from the module's bytes: where each entry lies, and the file offset of
// an address in a loaded segment.
struct Dynamic {
  std::vector<std::pair<size_t, ElfW(Dyn)>> entries;
  std::vector<ElfW(Phdr)> loads;
  explicit Dynamic(const std::string& elf) {
    for (const ElfW(Phdr)& p : ProgramHeaders(elf)) {
      if (p.p_type == PT_LOAD) loads.push_back(p);
      if (p.p_type != PT_DYNAMIC) continue;
      for (size_t at = p.p_offset; at + sizeof(ElfW(Dyn)) <= p.p_offset + p.p_filesz; at += sizeof(ElfW(Dyn))) {
        ElfW(Dyn) d;
        std::memcpy(&d, elf.data() + at, sizeof d);
        if (d.d_tag == DT_NULL) break;
        entries.push_back({at, d});
      }
    }
  }
  const std::pair<size_t, ElfW(Dyn)>* find(ElfW(Sxword) tag) const {
    for (const auto& e : entries) {
      if (e.second.d_tag == tag) return &e;
    }
    return nullptr;
  }
  size_t offsetOf(uint64_t addr) const {
    for (const ElfW(Phdr)& p : loads) {
      if (addr >= p.p_vaddr && addr < p.p_vaddr + p.p_filesz) return p.p_offset + (addr - p.p_vaddr);
    }
    return 0;
  }
};

// What the loader reads through the dynamic section, blanked or pointing outside the file.
TEST(WindowStart, AModuleWithItsLoadingTablesBrokenIsDamaged) {
  std::string whole = RealModule();
  Dynamic dyn(whole);
  const auto* strtab = dyn.find(DT_STRTAB);
  const auto* needed = dyn.find(DT_NEEDED);
  const auto* rela = dyn.find(DT_RELA);
  ASSERT_TRUE(strtab && needed && rela);
  auto withValue = [&](const std::pair<size_t, ElfW(Dyn)>* e, uint64_t v) {
    std::string m = whole;
    ElfW(Dyn) d = e->second;
    d.d_un.d_val = v;
    std::memcpy(m.data() + e->first, &d, sizeof d);
    return m;
  };
  std::string blankName = whole;
  size_t name = dyn.offsetOf(strtab->second.d_un.d_val) + needed->second.d_un.d_val;
  ASSERT_GT(name, 0u);
  blankName[name] = '\0';
  std::string blankDynamic = whole;
  for (const auto& e : dyn.entries) std::memset(blankDynamic.data() + e.first, 0, sizeof(ElfW(Dyn)));
  struct {
    std::string name, module;
  } cases[] = {
      {"a needed library's name blanked", blankName},
      {"the dynamic section blanked", blankDynamic},
      {"the string table outside the file", withValue(strtab, 0x7fff0000)},
      {"the relocations outside the file", withValue(rela, 0x7fff0000)},
  };
  for (const auto& c : cases) {
    ProcessResult r = RunWithModule(c.module, true);
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, kDamaged) << c.name;
  }
}

// Names in the folder, for what a run left behind.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

// Entries of the dynamic section that the loader trusts without a check of its own: a wrong entry
// size or relocation kind ended the run with the loader's "Inconsistency detected" (status 127), a
// size entry whose tag was changed (the table then used without its size) with SIGSEGV. The run is
// started in a folder of its own with core files allowed, where this system writes them: the crash
// of the trial load leaves none.
TEST(WindowStart, DynamicEntriesTheLoaderTrustsDamagedAreDamagedNotACrash) {
  std::string whole = RealModule();
  Dynamic dyn(whole);
  auto changed = [&](ElfW(Sxword) tag, const std::function<void(ElfW(Dyn)&)>& change) {
    const auto* e = dyn.find(tag);
    EXPECT_TRUE(e) << "no entry " << tag;
    std::string m = whole;
    if (!e) return m;
    ElfW(Dyn) d = e->second;
    change(d);
    std::memcpy(m.data() + e->first, &d, sizeof d);
    return m;
  };
  auto tagChanged = [](ElfW(Dyn)& d) { d.d_tag ^= 0x80; };
  struct {
    std::string name, module;
  } cases[] = {
      {"DT_RELAENT 23", changed(DT_RELAENT, [](ElfW(Dyn)& d) { d.d_un.d_val = 23; })},
      {"DT_PLTREL set to DT_REL", changed(DT_PLTREL, [](ElfW(Dyn)& d) { d.d_un.d_val = DT_REL; })},
      {"the tag of DT_RELASZ changed", changed(DT_RELASZ, tagChanged)},
      {"the tag of DT_PLTRELSZ changed", changed(DT_PLTRELSZ, tagChanged)},
      {"the tag of DT_VERNEED changed", changed(DT_VERNEED, tagChanged)},
  };
  for (const auto& c : cases) {
    Machine m;
    LoneExe lone(m);
    testsupport::WriteFile(lone.module, c.module, 0755);
    std::string cwd = m.dir() + "/cwd";
    ASSERT_EQ(testsupport::RunProgram({"/bin/mkdir", cwd}).status, 0);
    ProcessResult r = testsupport::RunProgram(
        {"/bin/sh", "-c",
         "ulimit -c unlimited 2>/dev/null; cd \"$0\" && exec /usr/bin/env -u DISPLAY -u WAYLAND_DISPLAY "
         "-u QT_QPA_PLATFORM \"$1\" --gui",
         cwd, lone.exe},
        "", m.env());
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, kDamaged) << c.name;
    EXPECT_EQ(Entries(cwd), std::vector<std::string>{}) << c.name;
  }
}

TEST(WindowStart, AModuleForAnotherArchitectureIsNamedSo) {
  std::string whole = RealModule();
  struct {
    std::string name;
    size_t at;
    std::string bytes;
  } cases[] = {
      {"aarch64", offsetof(ElfW(Ehdr), e_machine), std::string("\xb7\x00", 2)},
      {"32-bit", EI_CLASS, std::string(1, ELFCLASS32)},
      {"big-endian", EI_DATA, std::string(1, ELFDATA2MSB)},
  };
  for (const auto& c : cases) {
    std::string module = whole;
    module.replace(c.at, c.bytes.size(), c.bytes);
    ProcessResult r = RunWithModule(module, true);
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, kOtherArch) << c.name;
  }
}

// Random damage where the loader does not look (symbols, debug information, section headers) never
// matters. Damage to code or data that runs can still crash: only a checksum would find it.
TEST(WindowStart, RandomDamageOutsideTheLoadedPartsStillLoads) {
  std::string whole = RealModule();
  size_t loadedEnd = 0;
  for (const ElfW(Phdr)& p : ProgramHeaders(whole)) {
    if (p.p_type == PT_LOAD) loadedEnd = std::max<size_t>(loadedEnd, p.p_offset + p.p_filesz);
  }
  ASSERT_LT(loadedEnd, whole.size());
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    std::string module = whole;
    for (int i = 0; i < 50; ++i) {
      size_t at = loadedEnd + rng() % (whole.size() - loadedEnd);
      module[at] = static_cast<char>(module[at] ^ (1 + rng() % 255));
    }
    ProcessResult r = RunWithModule(module, false);
    EXPECT_EQ(r.status, 1) << "seed " << seed << ": " << r.err;
    EXPECT_EQ(r.err, kNoDisplay) << "seed " << seed;
  }
}

// The loader's own texts name the module by its path, never by the descriptor the loader opened,
// and come escaped: here a folder name with control bytes, and a version name with an ESC.
TEST(WindowStart, LoaderTextsShowTheModulePathEscaped) {
  std::string whole = RealModule();
  std::string version = "GLIBC_2.2.5";
  size_t at = whole.find(version + std::string(1, '\0'));
  ASSERT_NE(at, std::string::npos);
  std::string needsUnknownVersion = whole;
  needsUnknownVersion.replace(at, version.size(), "GLIBC_\x1b[31m");
  struct {
    std::string name, module, reason;
  } cases[] = {
      {"not an ELF file", std::string(4096, 'x'), ": invalid ELF header"},
      {"unknown version", needsUnknownVersion, "version `GLIBC_\\x1b[31m' not found (required by "},
  };
  for (const auto& c : cases) {
    Machine m;
    std::string dir = m.dir() + "/app\x01\xe2\x80\xae";  // SOH and U+202E RIGHT-TO-LEFT OVERRIDE
    std::string shown = m.dir() + "/app\\x01\\u202e/lumo-erp-installer-gui.so";
    ASSERT_EQ(testsupport::RunProgram({"/bin/mkdir", "-p", dir}).status, 0);
    ASSERT_EQ(testsupport::RunProgram({"/bin/cp", testsupport::InstallerExe(), dir + "/lumo-erp-installer"}).status, 0);
    testsupport::WriteFile(dir + "/lumo-erp-installer-gui.so", c.module, 0755);
    m.extraEnv["QT_QPA_PLATFORM"] = "offscreen";
    ProcessResult r = testsupport::RunProgram({dir + "/lumo-erp-installer", "--gui"}, "", m.env());
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.rfind(kLoadError, 0), 0u) << c.name << ": " << r.err;
    EXPECT_TRUE(Has(r.err, c.reason)) << c.name << ": " << r.err;
    EXPECT_TRUE(Has(r.err, shown)) << c.name << ": " << r.err;
    EXPECT_FALSE(Has(r.err, "/proc/self/fd")) << c.name << ": " << r.err;
    for (char ctl : {'\x01', '\x1b'}) EXPECT_FALSE(Has(r.err, std::string(1, ctl))) << c.name << ": " << r.err;
    EXPECT_FALSE(Has(r.err, "\xe2\x80\xae")) << c.name << ": " << r.err;
  }
}

// The real executable with the clicking driver preloaded, on the offscreen platform.
std::map<std::string, std::string> DriverEnv(Machine& m, const std::string& mode) {
  std::map<std::string, std::string> env = {
      {"QT_QPA_PLATFORM", "offscreen"},
      {"XDG_RUNTIME_DIR", m.dir()},
      {"LD_PRELOAD", LUMO_GUI_DRIVER},
      {"LUMO_GUI_DRIVER", mode},
      // The preloaded driver comes before the sanitizer runtime in the load order; that is fine.
      {"ASAN_OPTIONS", "verify_asan_link_order=0"},
  };
  return env;
}

// Packagers strip modules: a stripped one loads and the window runs its whole road.
TEST(WindowStart, AStrippedModuleLoadsAndTheWindowWorks) {
  std::string exe = testsupport::InstallerExe();
  std::string built = exe.substr(0, exe.rfind('/')) + "/lumo-erp-installer-gui.so";
  for (const char* how : {"--strip-all", "--strip-unneeded"}) {
    Machine m;
    LoneExe lone(m);
    ASSERT_EQ(testsupport::RunProgram({"/usr/bin/strip", how, "-o", lone.module, built}).status, 0) << how;
    m.bin().Add("node", "echo v20.11.1");
    m.FakeNpmInstallingCLI();
    m.extraEnv = DriverEnv(m, "launch");
    ProcessResult r = testsupport::RunProgram({lone.exe, "--skip-docker"}, "", m.env());
    EXPECT_TRUE(Has(r.err, "driver: Step 6 of 6: Launch lumo-erp\n")) << how << ": " << r.err;
    EXPECT_TRUE(Has(r.out, "fake-cli help\n")) << how << ": " << r.out;
    EXPECT_EQ(r.status, 7) << how << ": " << r.err;  // the launched CLI's own status
  }
}

// A relocatable install keeps what the module needs beside it and finds it through RUNPATH $ORIGIN.
// The module is loaded by its own path, so $ORIGIN is its folder (not /proc/self/fd).
TEST(WindowStart, AModuleFindsTheLibrariesBesideItThroughOrigin) {
  for (bool withLibrary : {true, false}) {
    Machine m;
    LoneExe lone(m);
    ASSERT_EQ(testsupport::RunProgram({"/bin/cp", LUMO_ORIGIN_MODULE, lone.module}).status, 0);
    if (withLibrary) {
      ASSERT_EQ(testsupport::RunProgram({"/bin/cp", LUMO_BUNDLED_LIB, m.dir() + "/app/libbundled.so"}).status, 0);
    }
    m.extraEnv = DriverEnv(m, "open");
    ProcessResult r = testsupport::RunProgram({lone.exe, "--gui"}, "", m.env());
    if (withLibrary) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(Has(r.err, "driver: window 560x420 fixed centred ltr")) << r.err;
      EXPECT_FALSE(Has(r.err, "Error")) << r.err;
    } else {
      // Without it, the loader's own reason: the library is looked for and not found.
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.err.rfind(kLoadError, 0), 0u) << r.err;
      EXPECT_TRUE(Has(r.err, "libbundled.so: cannot open shared object file")) << r.err;
    }
  }
}

// A private X server on the first free display number, ended when the object goes away.
struct XServer {
  testsupport::Session s{{"/bin/sh", "-c",
                          "/usr/bin/Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp & x=$!\n"
                          "read _\nkill $x\nwait $x"},
                         {}};
  std::string display;
  XServer() {
    if (s.WaitFor("\n")) display = ":" + s.out().substr(0, s.out().find('\n'));
  }
  ~XServer() {
    s.CloseInput();
    s.Wait();
  }
};

// The whole road on the toolkit's offscreen platform and on a real X server.
TEST(WindowRun, WalksTheSixPagesAndLaunchesTheInstalledCLI) {
  for (bool x11 : {false, true}) {
    Machine m;
    m.RealNodeAndNpm();
    m.extraEnv = DriverEnv(m, "launch");
    std::unique_ptr<XServer> server;
    if (x11) {
      server = std::make_unique<XServer>();
      ASSERT_NE(server->display, "") << server->s.err();
      m.extraEnv["DISPLAY"] = server->display;
      m.extraEnv["QT_QPA_PLATFORM"] = "xcb";
    }
    // "-reverse" would flip the window if the toolkit saw the real argv; it belongs to the CLI.
    ProcessResult r = m.Run({"--skip-docker", "--version", "file:" + m.fixturePackage(), "run", "-reverse"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "driver: window 560x420 fixed centred ltr com.virel.lumo-erp-installer\n")) << r.err;
    const char* pages[] = {"Step 1 of 6: Continue", "Step 2 of 6: Continue", "Step 3 of 6: Continue",
                           "Step 4 of 6: Continue", "Step 5 of 6: Install CLI", "Step 6 of 6: Launch lumo-erp"};
    size_t at = 0;
    for (const char* page : pages) {
      size_t found = r.err.find(std::string("driver: ") + page + "\n", at);
      ASSERT_NE(found, std::string::npos) << page << " in\n" << r.err;
      at = found;
    }
    std::string cli = m.npmPrefixBin() + "/lumo-erp";
    EXPECT_TRUE(Has(r.out, "Launching " + cli + " [run -reverse]…\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "fixture-cli argv [\"run\",\"-reverse\"]\n")) << r.out;
  }
}

TEST(WindowRun, ALaunchThatFailsAfterTheWindowClosedEndsWithStatus1) {
  Machine m;
  m.bin().Add("node", "echo v20.11.1");
  // npm "installs" a lumo-erp that is executable but no program the system can start.
  std::string cli = m.bin().path("lumo-erp");
  m.bin().Add("npm", "printf 'not a program\\n' > '" + cli + "'\n/bin/chmod +x '" + cli + "'");
  m.extraEnv = DriverEnv(m, "launch");
  ProcessResult r = m.Run({"--skip-docker"});
  EXPECT_TRUE(Has(r.err, "driver: Step 6 of 6: Launch lumo-erp\n")) << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Has(r.err, "Error: ")) << r.err;
  EXPECT_TRUE(Has(r.err, "exec format error")) << r.err;
}

TEST(WindowRun, ClosingTheWindowDuringAnInstallEndsAtOnceWithStatus0) {
  Machine m;
  m.bin().Add("node", "echo v20.11.1");
  std::string gate = m.dir() + "/gate";
  ASSERT_EQ(testsupport::RunProgram({"/usr/bin/mkfifo", gate}).status, 0);
  std::string started = m.dir() + "/npm-started";
  // An npm that lets go of the installer's output, holds the gate open, tells the driver it runs,
  // then blocks until the test writes a line to the gate. Opened before the driver hears of it, so
  // the test's write always finds it and the fake never outlives the test.
  m.bin().Add("npm", "exec >/dev/null 2>&1\nexec 3<>'" + gate + "'\n: > '" + started + "'\nread _ <&3");
  m.extraEnv = DriverEnv(m, "close-during-install");
  m.extraEnv["LUMO_GUI_DRIVER_WAIT_FILE"] = started;
  ProcessResult r = m.Run({"--skip-docker"});
  // Release the still-running npm.
  int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK);
  EXPECT_GE(fd, 0) << "the fake npm no longer holds the gate";
  if (fd >= 0) {
    EXPECT_EQ(::write(fd, "\n", 1), 1);
    ::close(fd);
  }
  EXPECT_TRUE(Has(r.err, "driver: closing\n")) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(Has(r.err, "Error")) << r.err;
  auto calls = m.bin().Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "npm install -g @lumo-erp/cli@latest");
}

// A user for the installer to run as whom no process has: the process limit counts that user's
// processes only, so no other test's children can change where it bites. Root changes to it with
// setpriv; cannot says why that is not possible here.
struct UnusedUser {
  uid_t uid = 0;
  std::string cannot;

  UnusedUser() {
    if (::geteuid() != 0) {
      cannot = "running the installer as another user needs root; the test runs as uid " +
               std::to_string(::geteuid());
      return;
    }
    for (const char* tool : {"/usr/bin/setpriv", "/usr/bin/prlimit"}) {
      if (::access(tool, X_OK) != 0) {
        cannot = std::string(tool) + " is missing (util-linux)";
        return;
      }
    }
    std::vector<uid_t> taken = RealUids();
    uid_t first = 61000 + static_cast<uid_t>(::getpid() % 4000);
    for (uid = first; uid < first + 200 && std::find(taken.begin(), taken.end(), uid) != taken.end(); ++uid) {
    }
    std::string id = std::to_string(uid);
    ProcessResult r = testsupport::RunProgram(
        {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "/usr/bin/id", "-u"});
    if (r.status != 0 || r.out != id + "\n") cannot = "cannot change to uid " + id + ": " + r.err;
  }

  // The real uid of every process.
  static std::vector<uid_t> RealUids() {
    std::vector<uid_t> uids;
    DIR* d = ::opendir("/proc");
    if (!d) return uids;
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      std::string status = testsupport::ReadFile(std::string("/proc/") + e->d_name + "/status");
      size_t at = status.find("\nUid:");
      if (at != std::string::npos) uids.push_back(static_cast<uid_t>(std::strtoul(status.c_str() + at + 5, nullptr, 10)));
    }
    ::closedir(d);
    return uids;
  }

  // Runs exe as this user with its folders handed over, and with at most nproc processes when
  // nproc is not empty. A run that has not ended within 90 s is killed: status -1.
  ProcessResult Run(Machine& m, const std::string& nproc, const std::string& exe, const std::vector<std::string>& args) {
    std::string id = std::to_string(uid);
    for (const std::string& dir : {m.dir(), m.bin().dir()}) {
      EXPECT_EQ(testsupport::RunProgram({"/bin/chown", "-R", id + ":" + id, dir}).status, 0) << dir;
    }
    std::vector<std::string> argv;
    if (!nproc.empty()) argv = {"/usr/bin/prlimit", "--nproc=" + nproc};
    argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", exe});
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::Session s(argv, m.env());
    s.CloseInput();
    ProcessResult r;
    r.status = s.Wait(90000);
    r.out = s.out();
    r.err = s.err();
    return r;  // the session kills and reaps a run still going
  }
};

// The lone executable given the built module and a copy of the clicking driver, all in a folder
// that the other user can read; gives the driver's environment.
std::map<std::string, std::string> DriverEnvForOtherUser(Machine& m, const LoneExe& lone, const std::string& mode) {
  std::string exe = testsupport::InstallerExe();
  EXPECT_EQ(testsupport::RunProgram({"/bin/cp", exe.substr(0, exe.rfind('/')) + "/lumo-erp-installer-gui.so", lone.module}).status, 0);
  std::string driver = m.dir() + "/app/driver.so";
  EXPECT_EQ(testsupport::RunProgram({"/bin/cp", LUMO_GUI_DRIVER, driver}).status, 0);
  std::map<std::string, std::string> env = DriverEnv(m, mode);
  env["LD_PRELOAD"] = driver;
  return env;
}

// The last line of a text, with its line end.
std::string LastLine(const std::string& text) {
  size_t at = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
  return at == std::string::npos ? text : text.substr(at + 1);
}

// A thread of the window's own that cannot start (the process limit reached just before the
// button is pressed) ended the run with std::terminate; it now ends it with an error line.
TEST(WindowRun, AWindowThreadThatCannotStartEndsTheRunWithAnErrorAndStatus1) {
  UnusedUser user;
  if (!user.cannot.empty()) GTEST_SKIP() << user.cannot;
  struct {
    std::string name, page, button, err;
  } cases[] = {
      {"install worker", "Step 5 of 6", "Install CLI",
       "Error: cannot start the window's worker thread: Resource temporarily unavailable\n"},
      {"launch thread", "Step 6 of 6", "Launch lumo-erp",
       "Error: cannot start the window's launch thread: Resource temporarily unavailable\n"},
  };
  for (const auto& c : cases) {
    Machine m;
    LoneExe lone(m);
    m.bin().Add("node", "echo v20.11.1");
    m.FakeNpmInstallingCLI();
    m.extraEnv = DriverEnvForOtherUser(m, lone, "launch");
    m.extraEnv["LUMO_GUI_DRIVER_NPROC_PAGE"] = c.page;
    ProcessResult r = user.Run(m, "", lone.exe, {"--skip-docker"});
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    EXPECT_TRUE(Has(r.err, "driver: " + c.page + ": " + c.button + "\n")) << c.name << ": " << r.err;
    EXPECT_FALSE(Has(r.err, "driver: setrlimit")) << c.name << ": " << r.err;
    EXPECT_EQ(LastLine(r.err), c.err) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.find("Error"), r.err.rfind("Error")) << c.name << ": " << r.err;
    EXPECT_FALSE(Has(r.out, "fake-cli")) << c.name << ": " << r.out;
  }
}

// On X, Qt starts threads of its own: its event reader, then its D-Bus connection for the
// accessibility bridge, which it waits for at once. With room for one thread beside the main one
// the second cannot start, and the window waited for it for good.
TEST(WindowStart, AToolkitThreadThatCannotStartEndsTheRunWithAnErrorAndStatus1) {
  UnusedUser user;
  if (!user.cannot.empty()) GTEST_SKIP() << user.cannot;
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "/usr/bin/Xvfb is missing (xvfb)";
  XServer server;
  ASSERT_NE(server.display, "") << server.s.err();
  Machine m;
  LoneExe lone(m);
  m.bin().Add("node", "echo v20.11.1");
  // Should the window open after all, it closes at once.
  m.extraEnv = DriverEnvForOtherUser(m, lone, "open");
  m.extraEnv["DISPLAY"] = server.display;
  m.extraEnv["QT_QPA_PLATFORM"] = "xcb";
  ProcessResult r = user.Run(m, "2", lone.exe, {"--skip-docker"});
  if (r.status == 0 && Has(r.err, "driver: window ")) {
    GTEST_SKIP() << "this Qt started no second thread of its own on X: " << r.err;
  }
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(LastLine(r.err), "Error: cannot start a thread of the window's toolkit: Resource temporarily unavailable\n")
      << r.err;
  EXPECT_FALSE(Has(r.err, "driver: window ")) << r.err;
}

}  // namespace
