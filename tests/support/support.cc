// Test helpers shared by every package's tests.
#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

extern char** environ;

namespace testsupport {

TempDir::TempDir() {
  std::string base = "/tmp";
  if (const char* t = std::getenv("TMPDIR"); t && *t) base = t;
  std::string tmpl = base + "/lumo-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() { sys::RemoveAll(path_); }

void WriteFile(const std::string& path, const std::string& data, int mode) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f << data;
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

FakeBin::FakeBin(bool onlyThese) {
  const char* p = std::getenv("PATH");
  oldPath_ = p ? p : "";
  // With onlyThese the fake folder is the whole PATH, so a real node or docker in /usr/bin
  // cannot answer in place of an absent fake; fakes call system tools by absolute path.
  std::string newPath = onlyThese ? dir_.path() : dir_.path() + ":" + oldPath_;
  ::setenv("PATH", newPath.c_str(), 1);
}

FakeBin::~FakeBin() { ::setenv("PATH", oldPath_.c_str(), 1); }

void FakeBin::Add(const std::string& name, const std::string& body) {
  std::string script = "#!/bin/sh\n"
                       "printf '%s' '" + name + "' >> '" + logPath() + "'\n"
                       "for a in \"$@\"; do printf ' %s' \"$a\" >> '" + logPath() + "'; done\n"
                       "printf '\\n' >> '" + logPath() + "'\n" + body + "\n";
  WriteFile(path(name), script, 0755);
}

void FakeBin::Link(const std::string& name, const std::string& target) {
  if (::symlink(target.c_str(), path(name).c_str()) != 0) throw std::runtime_error("symlink " + name);
}

std::vector<std::string> FakeBin::Calls() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(logPath()));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value) : name_(name) {
  if (const char* v = std::getenv(name.c_str())) old_ = v;
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ProcessResult RunProgram(const std::vector<std::string>& argv, const std::string& input,
                         const std::map<std::string, std::string>& extraEnv) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (!extraEnv.count(key)) envStore.push_back(kv);
  }
  for (const auto& [k, v] : extraEnv) envStore.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& s : argvCopy) args.push_back(s.data());
  args.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // Feed the input, then close it so the child sees end of file.
  signal(SIGPIPE, SIG_IGN);
  size_t off = 0;
  while (off < input.size()) {
    ssize_t n = ::write(inPipe[1], input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(inPipe[1]);

  ProcessResult r;
  struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::string InstallerExe() { return LUMO_INSTALLER_EXE; }
std::string SourcePath(const std::string& rel) { return std::string(LUMO_SOURCE_DIR) + "/" + rel; }

}  // namespace testsupport
