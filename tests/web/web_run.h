// The installer started in web mode on a prepared machine, with its port read from its output.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/installer/machine.h"
#include "tests/support/rawhttp.h"

namespace testsupport {

// Waits for a condition that another process makes true (a file written), checking it often.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 60000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class WebRun {
 public:
  // The URL openers are always fakes: the real ones would start a browser.
  explicit WebRun(bool withOpener = true) {
    if (withOpener) {
      m.bin().Add("xdg-open");
      m.bin().Add("open");
    }
  }

  // Starts the installer with args (--web added first); false when no URL line came.
  bool Start(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--web"};
    all.insert(all.end(), args.begin(), args.end());
    s = m.Start(all);
    if (!s->WaitFor("Press Ctrl+C or use Quit in the UI to exit.\n\n")) return false;
    const std::string tag = "Web installer: http://127.0.0.1:";
    size_t at = s->out().find(tag);
    if (at == std::string::npos) return false;
    port = std::atoi(s->out().c_str() + at + tag.size());
    url = "http://127.0.0.1:" + std::to_string(port) + "/";
    return port > 0;
  }

  RawReply Get(const std::string& path, const std::vector<std::string>& headers = {}) {
    return RawRequest(port, "GET", path, headers);
  }
  RawReply Post(const std::string& path, const std::vector<std::string>& headers = {}) {
    return RawRequest(port, "POST", path, headers);
  }

  Machine m;
  std::unique_ptr<Session> s;
  int port = 0;
  std::string url;
};

}  // namespace testsupport
