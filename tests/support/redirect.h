// Redirecting the process's own standard descriptors for a test: capture output, feed input.
#pragma once

#include <string>

namespace testsupport {

// Sends descriptor fd to a temporary file while the object lives (or until Stop).
class CaptureFd {
 public:
  explicit CaptureFd(int fd);
  ~CaptureFd();
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;
  // Restores the descriptor and gives everything written to it meanwhile.
  std::string Stop();

 private:
  int fd_;
  int saved_ = -1;
  std::string path_;
  std::string text_;
};

// Standard input reads text (then end of input) while the object lives.
class ScopedStdin {
 public:
  explicit ScopedStdin(const std::string& text);
  ~ScopedStdin();
  ScopedStdin(const ScopedStdin&) = delete;
  ScopedStdin& operator=(const ScopedStdin&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace testsupport
