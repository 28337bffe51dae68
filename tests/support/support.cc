// Test helpers shared by every package's tests.
#include "support.h"

#include "session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "utils/sys/fs.h"

// The process environment, which MergedEnv walks entry by entry.
extern char** environ;

namespace testsupport {

// Uses TMPDIR when it is set and non-empty, otherwise /tmp, so the folder is made under the same
// base that other tests may point elsewhere.
TempDir::TempDir() {
  std::string base = "/tmp";
  if (const char* t = std::getenv("TMPDIR"); t && *t) base = t;
  std::string tmpl = base + "/lumo-test-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated buffer rather
  // than the string's own storage.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() { sys::RemoveAll(path_); }

// The inner block closes the stream, so all data is flushed before chmod sets the exact mode,
// which the umask does not narrow.
void WriteFile(const std::string& path, const std::string& data, int mode) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f << data;
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

// A file that cannot be opened reads as empty text, so Calls() gives no lines before any fake has
// run.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// dir_ is a member and already exists here. An unset PATH is saved as empty text and is restored
// as an empty PATH.
FakeBin::FakeBin(bool onlyThese) {
  const char* p = std::getenv("PATH");
  oldPath_ = p ? p : "";
  // With onlyThese the fake folder is the whole PATH, so a real node or docker in /usr/bin
  // cannot answer in place of an absent fake; fakes call system tools by absolute path.
  std::string newPath = onlyThese ? dir_.path() : dir_.path() + ":" + oldPath_;
  ::setenv("PATH", newPath.c_str(), 1);
}

FakeBin::~FakeBin() { ::setenv("PATH", oldPath_.c_str(), 1); }

// For example, Add("docker") followed by the call "docker run x" appends the line "docker run x".
// Arguments are joined by single spaces, so an argument that holds a space cannot be told apart in
// the log.
void FakeBin::Add(const std::string& name, const std::string& body) {
  // The call goes to the log in one write, so fakes running at once never mix their lines.
  std::string script = "#!/bin/sh\n"
                       "fake_call='" + name + "'\n"
                       "for a in \"$@\"; do fake_call=\"$fake_call $a\"; done\n"
                       "printf '%s\\n' \"$fake_call\" >> '" + logPath() + "'\n" + body + "\n";
  // A fake replacing a Link must not write through it into the real program.
  ::unlink(path(name).c_str());
  WriteFile(path(name), script, 0755);
}

// symlink fails when the name is already taken, so a Link can't replace an earlier Add; Add can
// replace a Link.
void FakeBin::Link(const std::string& name, const std::string& target) {
  if (::symlink(target.c_str(), path(name).c_str()) != 0) throw std::runtime_error("symlink " + name);
}

std::vector<std::string> FakeBin::Calls() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(logPath()));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The earlier value is kept only when the variable was set, so the destructor can tell whether to
// restore it or unset it.
ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value) : name_(name) {
  if (const char* v = std::getenv(name.c_str())) old_ = v;
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

// mounted_ records whether the mount succeeded (it usually needs root), so the destructor unmounts
// only what this object mounted.
ScopedTmpfs::ScopedTmpfs(const std::string& dir)
    : dir_(dir), mounted_(::mount("lumo-test", dir.c_str(), "tmpfs", 0, nullptr) == 0) {}

ScopedTmpfs::~ScopedTmpfs() {
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

// The old folder is held as a descriptor, so the way back still works if its path changes while
// the object lives.
ScopedCwd::ScopedCwd(const std::string& dir) : old_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (old_ < 0 || ::chdir(dir.c_str()) != 0) throw std::runtime_error("cannot change into " + dir);
}

ScopedCwd::~ScopedCwd() {
  if (::fchdir(old_) != 0) std::abort();  // later tests would run in a deleted folder
  ::close(old_);
}

// The key is the text before the first '='. For example, with extraEnv {PATH: /x}, the inherited
// PATH=... is dropped and PATH=/x is appended after the kept entries.
std::vector<std::string> MergedEnv(const std::map<std::string, std::string>& extraEnv) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!extraEnv.count(kv.substr(0, kv.find('=')))) env.push_back(kv);
  }
  for (const auto& [k, v] : extraEnv) env.push_back(k + "=" + v);
  return env;
}

void ExecWith(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // The strings are copied because execve needs non-const char pointers into them.
  std::vector<std::string> a = argv, e = env;
  std::vector<char*> cargv, cenv;
  for (auto& s : a) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  for (auto& s : e) cenv.push_back(s.data());
  cenv.push_back(nullptr);
  // Started as from a shell: the test process's own ignored SIGPIPE is not the program's.
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(cargv[0], cargv.data(), cenv.data());
}

ProcessResult RunProgram(const std::vector<std::string>& argv, const std::string& input,
                         const std::map<std::string, std::string>& extraEnv) {
  Session s(argv, extraEnv);
  // All input is written before stdin is closed, and Wait then reads both outputs to their end.
  s.Send(input);
  s.CloseInput();
  ProcessResult r;
  r.status = s.Wait();
  r.out = s.out();
  r.err = s.err();
  return r;
}

std::string NodeTarball(const std::string& version) {
  TempDir work;
  std::string top = "node-" + version + "-linux-x64";
  // Absolute tool paths keep this working while a FakeBin has replaced PATH.
  RunProgram({"/bin/mkdir", "-p", work.file(top + "/bin")});
  WriteFile(work.file(top + "/bin/node"), "#!/bin/sh\necho " + version + "\n", 0755);
  WriteFile(work.file(top + "/MARKER"), "from the tarball");
  // With -C, each archive entry starts with node-VERSION-linux-x64/. The bytes are returned before
  // work is removed.
  ProcessResult r = RunProgram({"/usr/bin/tar", "-cJf", work.file("pkg.tar.xz"), "-C", work.path(), top});
  if (r.status != 0) throw std::runtime_error("tar failed: " + r.err);
  return ReadFile(work.file("pkg.tar.xz"));
}

// Both paths come from macros set at build time.
std::string InstallerExe() { return LUMO_INSTALLER_EXE; }
std::string SourcePath(const std::string& rel) { return std::string(LUMO_SOURCE_DIR) + "/" + rel; }

}  // namespace testsupport
