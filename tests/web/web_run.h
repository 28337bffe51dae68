// The installer started in web mode on a prepared machine, with its port read from its output.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Opens a fake program's gate (a named pipe it reads) without blocking: waits, with a deadline, for
// the reader to be there, then closes the writing end so its read ends. False when no reader came.
inline bool OpenGate(const std::string& fifo, int timeoutMs = 60000) {
  return WaitUntil(
      [&] {
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;  // ENXIO: nobody reads it yet
        ::close(fd);
        return true;
      },
      timeoutMs);
}

// Whether a fake program logged a call starting with prefix.
inline bool HasCall(const FakeBin& bin, const std::string& prefix) {
  for (const auto& c : bin.Calls())
    if (c.rfind(prefix, 0) == 0) return true;
  return false;
}

// A fake npm that waits until its gate (a named pipe, whose path is returned) is opened, then
// fails; sudo fails too. An install through it stays in progress as long as the test needs.
inline std::string GatedFailingNpm(Machine& m) {
  std::string fifo = m.dir() + "/release";
  if (::mkfifo(fifo.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << fifo;
  m.bin().Add("npm", "exec >/dev/null 2>&1\nread x < '" + fifo + "'\nexit 1");
  m.bin().Add("sudo", "exit 1");
  return fifo;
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
    std::vector<std::string> argv = wrapper;
    for (const auto& a : m.argv(all)) argv.push_back(a);
    s = std::make_unique<Session>(argv, m.env());
    if (!s->WaitFor("Press Ctrl+C or use Quit in the UI to exit.\n\n")) return false;
    const std::string tag = "Web installer: http://127.0.0.1:";
    size_t at = s->out().find(tag);
    if (at == std::string::npos) return false;
    port = std::atoi(s->out().c_str() + at + tag.size());
    const std::string query = "/?token=";
    size_t q = s->out().find(query, at), end = s->out().find('\n', at);
    if (q == std::string::npos || q > end) return false;
    token = s->out().substr(q + query.size(), end - q - query.size());
    url = s->out().substr(at + 15, end - at - 15);
    return port > 0 && !token.empty();
  }

  // A request with the run's token in its Authorization header.
  RawReply Request(const std::string& method, const std::string& path, const std::vector<std::string>& headers = {}) {
    std::vector<std::string> all = {"Authorization: Bearer " + token};
    all.insert(all.end(), headers.begin(), headers.end());
    return RawRequest(port, method, path, all);
  }
  RawReply Get(const std::string& path, const std::vector<std::string>& headers = {}) {
    return Request("GET", path, headers);
  }
  RawReply Post(const std::string& path, const std::vector<std::string>& headers = {}) {
    return Request("POST", path, headers);
  }
  // The event stream's address, with the token in its query as the page sends it.
  std::string events() const { return "/api/events?token=" + token; }

  Machine m;
  // A program that runs the installer (its path first, then its arguments): prlimit, say.
  std::vector<std::string> wrapper;
  std::unique_ptr<Session> s;
  int port = 0;
  std::string token;
  std::string url;  // as printed: "http://127.0.0.1:PORT/?token=TOKEN"
};

}  // namespace testsupport
