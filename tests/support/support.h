// Test helpers: a private temporary folder, fake programs on PATH, running the real executable.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder for one test, removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& data, int mode = 0644);
std::string ReadFile(const std::string& path);

// A folder of fake programs, put first on PATH (or made the whole PATH) while the object lives.
// Each fake is a shell script; the ones made by Add log "name arg1 arg2..." to a shared log.
class FakeBin {
 public:
  // onlyThese: PATH becomes this folder alone; otherwise it is put before the current PATH.
  explicit FakeBin(bool onlyThese = true);
  ~FakeBin();
  FakeBin(const FakeBin&) = delete;
  FakeBin& operator=(const FakeBin&) = delete;

  // A program that logs its argv, then runs body (shell) ; body's exit status is the program's.
  void Add(const std::string& name, const std::string& body = "exit 0");
  // Makes a real program (an absolute path) reachable under name, without logging.
  void Link(const std::string& name, const std::string& target);
  const std::string& dir() const { return dir_.path(); }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  // Lines of the call log, in call order.
  std::vector<std::string> Calls() const;
  std::string logPath() const { return dir_.path() + "/.calls.log"; }

 private:
  TempDir dir_;
  std::string oldPath_;
};

// Sets an environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A tmpfs mounted on dir for the object's lifetime, when this machine allows it (mounted()).
class ScopedTmpfs {
 public:
  explicit ScopedTmpfs(const std::string& dir);
  ~ScopedTmpfs();
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Changes the working folder for the object's lifetime, then changes back.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  int old_ = -1;  // a descriptor of the folder to go back to
};

// The current environment with extraEnv's entries put over it, as "KEY=value" texts.
std::vector<std::string> MergedEnv(const std::map<std::string, std::string>& extraEnv);

// Runs argv[0] with argv and envp given as texts (in a child, after fork); returns only on failure.
void ExecWith(const std::vector<std::string>& argv, const std::vector<std::string>& env);

struct ProcessResult {
  int status = -1;         // exit status, or 128+signal
  std::string out;         // standard output
  std::string err;         // standard error
};

// Runs a program with the given argv (argv[0] included) and standard input, capturing both
// output streams; extraEnv entries override the current environment.
ProcessResult RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
                         const std::map<std::string, std::string>& extraEnv = {});

// A real xz tarball of a Node.js release folder (node-VERSION-linux-x64/) holding bin/node, which
// prints the version, and a file MARKER.
std::string NodeTarball(const std::string& version);

// Path of the built lumo-erp-installer.
std::string InstallerExe();
// Path below the source tree.
std::string SourcePath(const std::string& rel);

}  // namespace testsupport
