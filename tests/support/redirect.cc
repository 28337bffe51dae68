// Redirection of standard descriptors through temporary files.
#include "redirect.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "support.h"

namespace testsupport {
namespace {

std::string tempFile() {
  std::string base = "/tmp";
  // An empty TMPDIR counts as unset. mkstemp writes the unique name into buf, and the file is then
  // reopened by that path.
  if (const char* t = std::getenv("TMPDIR"); t && *t) base = t;
  std::string tmpl = base + "/lumo-fd-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkstemp(buf.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  return buf.data();
}

}  // namespace

CaptureFd::CaptureFd(int fd) : fd_(fd), path_(tempFile()) {
  int out = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  // The dup keeps the original target so Stop can put it back. dup2 does not carry O_CLOEXEC, so
  // exec'd children also write to the file.
  saved_ = ::dup(fd_);
  ::dup2(out, fd_);
  ::close(out);
}

CaptureFd::~CaptureFd() { Stop(); }

std::string CaptureFd::Stop() {
  if (saved_ >= 0) {
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
    text_ = ReadFile(path_);
    ::unlink(path_.c_str());
  }
  return text_;
}

ScopedStdin::ScopedStdin(const std::string& text) {
  std::string path = tempFile();
  WriteFile(path, text);
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ::unlink(path.c_str());
  saved_ = ::dup(0);
  ::dup2(in, 0);
  ::close(in);
}

ScopedStdin::~ScopedStdin() {
  ::dup2(saved_, 0);
  ::close(saved_);
}

}  // namespace testsupport
