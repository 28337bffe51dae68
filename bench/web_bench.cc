// Web mode figures: event-stream latency with 20 open streams (server in this process); of the
// real executable: peak memory serving 200 polling connections and 20 streams, the median reply
// time on a kept-open connection, peak memory while a client sends 100 MB of headers, peak
// memory with 240 kept-open connections that each fetched the page's script, and the slowest of
// the user's requests while another user floods the server and fills the socket table.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "installer/gui_server_http.h"
#include "installer/web_content.h"
#include "utils/sys/peer.h"

namespace {

using Clock = std::chrono::steady_clock;

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

int openStream(int port, const std::string& token) {
  int fd = connectTo(port);
  std::string req = "GET /api/events?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  if (::write(fd, req.data(), req.size()) < 0) std::exit(1);
  return fd;
}

// Reads a stream until its greeting has arrived.
void awaitGreeting(int fd) {
  std::string got;
  char buf[4096];
  while (got.find("data: connected") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) std::exit(1);
    got.append(buf, static_cast<size_t>(n));
  }
}

int latency(int streams, int lines) {
  installer::preparedServer srv = installer::prepareWebServer(installer::Options{});
  if (srv.err) return 1;
  installer::serveWebServer(*srv.hub);
  int port = srv.hub->port;

  std::vector<Clock::time_point> sent(lines);
  std::vector<double> samples;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> arrived(lines, 0);
  std::vector<std::thread> readers;
  std::vector<int> fds;
  for (int s = 0; s < streams; ++s) {
    fds.push_back(openStream(port, srv.hub->token));
    awaitGreeting(fds.back());
  }
  for (int s = 0; s < streams; ++s) {
    readers.emplace_back([&, fd = fds[s]] {
      std::string buf;
      char chunk[65536];
      int seen = 0;
      while (seen < lines) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return;
        auto now = Clock::now();
        buf.append(chunk, static_cast<size_t>(n));
        size_t at;
        while ((at = buf.find("data: b-")) != std::string::npos) {
          size_t end = buf.find("\n\n", at);
          if (end == std::string::npos) break;
          int i = std::atoi(buf.c_str() + at + 8);
          buf.erase(0, end + 2);
          std::lock_guard<std::mutex> lk(mu);
          samples.push_back(std::chrono::duration<double, std::milli>(now - sent[i]).count());
          ++arrived[i];
          ++seen;
          cv.notify_all();
        }
      }
    });
  }
  for (int i = 0; i < lines; ++i) {
    {
      std::lock_guard<std::mutex> lk(mu);
      sent[i] = Clock::now();
    }
    srv.hub->broadcast("b-" + std::to_string(i));
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return arrived[i] == streams; });
  }
  for (auto& t : readers) t.join();
  std::sort(samples.begin(), samples.end());
  double p99 = samples[samples.size() * 99 / 100];
  std::printf("sse-latency-p99-ms %.3f (target < 5)\n", p99);
  return 0;
}

long peakRssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = -1;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) value = std::atol(line.c_str() + 6);
  return value;
}

// The installer in web mode, started with fake URL openers first on PATH and nothing else.
struct running {
  pid_t pid = -1;
  int port = 0;
  std::string token;
};

running startInstaller(const std::string& exe, const std::string& work, const std::string& diagProtocol = "") {
  // Fake URL openers: the real ones would start a browser.
  for (const char* name : {"xdg-open", "open"}) {
    std::string p = work + "/" + name;
    std::ofstream(p) << "#!/bin/sh\nexit 0\n";
    ::chmod(p.c_str(), 0755);
  }
  int out[2];
  if (::pipe(out) != 0) std::exit(1);
  running r;
  r.pid = ::fork();
  if (r.pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    std::string path = "PATH=" + work;  // no node or docker: status requests spawn nothing
    ::putenv(path.data());
    ::unsetenv("SUDO_UID");  // only this user is served
    // A protocol the kernel has no socket diagnostics for: the run then reads the /proc tables.
    if (!diagProtocol.empty()) ::setenv("LUMO_TEST_PEER_DIAG_PROTOCOL", diagProtocol.c_str(), 1);
    ::execl(exe.c_str(), exe.c_str(), "--web", "--no-launch", "--skip-docker", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  const std::string tag = "Web installer: http://127.0.0.1:";
  while (text.find("Press Ctrl+C") == std::string::npos) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) std::exit(1);
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  size_t at = text.find(tag);
  r.port = std::atoi(text.c_str() + at + tag.size());
  size_t t = text.find("?token=", at) + 7;
  r.token = text.substr(t, text.find('\n', t) - t);
  return r;
}

void quit(const running& r) {
  httplib::Client cli("127.0.0.1", r.port);
  cli.set_default_headers({{"Authorization", "Bearer " + r.token}});
  cli.Post("/api/quit");
  int status = 0;
  ::waitpid(r.pid, &status, 0);
}

int memory(const std::string& exe, const std::string& work, int pollers, int streams) {
  running inst = startInstaller(exe, work);
  int port = inst.port;
  std::vector<int> fds;
  for (int s = 0; s < streams; ++s) {
    fds.push_back(openStream(port, inst.token));
    awaitGreeting(fds.back());
  }
  std::atomic<int> failures{0};
  std::latch connected(pollers);
  std::vector<std::thread> threads;
  for (int i = 0; i < pollers; ++i) {
    threads.emplace_back([&] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_keep_alive(true);
      cli.set_read_timeout(60);
      cli.set_default_headers({{"Authorization", "Bearer " + inst.token}});
      for (int r = 0; r < 5; ++r) {
        auto a = cli.Get("/api/status");
        auto b = cli.Get("/api/options");
        if (!a || !b || a->status != 200 || b->status != 200) ++failures;
        if (r == 0) connected.arrive_and_wait();
      }
    });
  }
  for (auto& t : threads) t.join();
  long kib = peakRssKiB(inst.pid);
  for (int fd : fds) ::close(fd);
  quit(inst);
  std::printf("web-requests-failed %d\n", failures.load());
  std::printf("web-peak-rss-mib %.1f (target < 48)\n", static_cast<double>(kib) / 1024.0);
  return 0;
}

// Round trips of GET /api/options on one kept-open connection.
int keepAliveReply(const std::string& exe, const std::string& work, int requests) {
  running inst = startInstaller(exe, work);
  int fd = connectTo(inst.port);
  std::string req = "GET /api/options HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(inst.port) +
                    "\r\nAuthorization: Bearer " + inst.token + "\r\n\r\n";
  std::vector<double> samples;
  char buf[4096];
  for (int i = 0; i < requests; ++i) {
    auto start = Clock::now();
    if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return 1;
    std::string got;
    while (got.find("false}\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return 1;
      got.append(buf, static_cast<size_t>(n));
    }
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  ::close(fd);
  quit(inst);
  std::sort(samples.begin(), samples.end());
  std::printf("web-keepalive-reply-median-ms %.3f (target < 1)\n", samples[samples.size() / 2]);
  return 0;
}

// One request whose head goes on for `total` bytes of "a: b" lines, sent as fast as the server
// takes them; the peak memory of the server meanwhile.
int headerFlood(const std::string& exe, const std::string& work, long total) {
  running inst = startInstaller(exe, work);
  int fd = connectTo(inst.port);
  std::string start = "GET /api/options HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(inst.port) + "\r\n";
  if (::write(fd, start.data(), start.size()) < 0) return 1;
  std::string block;
  while (block.size() < 64 * 1024) block += "a: b\r\n";
  long sent = 0;
  while (sent < total) {
    ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the server refused the head and closed
    sent += n;
  }
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  long kib = peakRssKiB(inst.pid);
  quit(inst);
  std::printf("web-header-flood-status %s\n", reply.substr(0, reply.find('\r')).c_str());
  std::printf("web-header-flood-sent-mib %.2f\n", static_cast<double>(sent) / (1024.0 * 1024.0));
  std::printf("web-header-flood-peak-rss-mib %.1f (target < 64)\n", static_cast<double>(kib) / 1024.0);
  return 0;
}

// Connections that each fetch the page's script and then stay open, idle.
int idleAfterScript(const std::string& exe, const std::string& work, int connections) {
  std::string script;
  for (const installer::webFile& f : installer::webContent())
    if (f.path.size() > 3 && f.path.substr(f.path.size() - 3) == ".js") script = "/" + std::string(f.path);
  running inst = startInstaller(exe, work);
  std::string req = "GET " + script + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(inst.port) + "\r\n\r\n";
  std::vector<int> fds;
  int failures = 0;
  for (int i = 0; i < connections; ++i) {
    int fd = connectTo(inst.port);
    fds.push_back(fd);
    if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return 1;
    std::string got;
    char buf[65536];
    size_t bodyAt = std::string::npos, length = 0;
    while (bodyAt == std::string::npos || got.size() < bodyAt + length) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      size_t end = got.find("\r\n\r\n");
      if (bodyAt == std::string::npos && end != std::string::npos) {
        bodyAt = end + 4;
        size_t at = got.find("Content-Length: ");
        length = at < end ? std::strtoul(got.c_str() + at + 16, nullptr, 10) : 0;
      }
    }
    if (got.compare(0, 12, "HTTP/1.1 200") != 0 || bodyAt == std::string::npos || got.size() != bodyAt + length)
      ++failures;
  }
  long kib = peakRssKiB(inst.pid);
  for (int fd : fds) ::close(fd);
  quit(inst);
  std::printf("web-idle-script-failed %d\n", failures);
  std::printf("web-idle-script-peak-rss-mib %.1f (target < 32)\n", static_cast<double>(kib) / 1024.0);
  return 0;
}

// A child process as another user, running body; its exit status is body's.
pid_t asOtherUser(uid_t uid, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(uid)) != 0 || ::setuid(uid) != 0) ::_exit(77);
    ::_exit(body());
  }
  return pid;
}

// Whether fd has something to read (or its other end closed) within ms milliseconds.
bool readable(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// One request of the user's on a new connection, as a browser makes it; its time in ms, or -1 when
// it failed or took more than 15 s.
double userRequest(int port, const std::string& token) {
  auto start = Clock::now();
  auto left = [&] {
    return static_cast<int>(15000 - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string req = "GET /api/options HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  std::string got;
  char buf[4096];
  while (ok && got.find("false}\n") == std::string::npos) {
    ssize_t n = left() > 0 && readable(fd, left()) ? ::read(fd, buf, sizeof buf) : -1;
    if (n <= 0) ok = false;
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return ok && got.compare(0, 12, "HTTP/1.1 200") == 0 ? ms : -1;
}

// Why the kernel's socket diagnostics cannot tell who owns a TCP socket here, asked as the
// installer asks at start: about a loopback listener of this process. Empty when they can.
std::string diagCannotAnswer() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    std::string why = std::string("no loopback listener: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return why;
  }
  sys::PeerProbe probe = sys::ProbePeerSource(fd);
  ::close(fd);
  if (probe.source == sys::PeerSource::Diag) return "";
  return "the kernel's socket diagnostics cannot tell who owns a TCP socket here (" + sys::TextOf(probe.diagErr) + ")";
}

// The user's requests, each on a new connection, while another user holds `listeners` listening
// sockets (a socket table of that many rows and more) and runs `loops` connect/close loops against
// the server: the slowest of them. way names the owner lookup: "netlink" (sock_diag) or "proc"
// (the /proc tables, with a protocol the kernel has no diagnostics for).
int contended(const std::string& exe, const std::string& work, const std::string& way, int listeners, int loops,
              int requests) {
  if (::geteuid() != 0) {
    std::printf("web-contended-%s skipped: the bench runs as uid %d, not root, and cannot run another user\n",
                way.c_str(), static_cast<int>(::geteuid()));
    return 0;
  }
  if (way == "netlink") {
    if (std::string why = diagCannotAnswer(); !why.empty()) {
      std::printf("web-contended-%s skipped: %s\n", way.c_str(), why.c_str());
      return 0;
    }
  }
  constexpr uid_t other = 65534;
  // The other user's descriptors: its listeners and a few more. Raised here, as root; the child keeps it.
  struct rlimit lim {};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  rlim_t need = static_cast<rlim_t>(listeners) + 256;
  if (lim.rlim_max < need) lim.rlim_max = need;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    std::perror("setrlimit");
    return 1;
  }
  running inst = startInstaller(exe, work, way == "proc" ? "253" : "");

  // The holder: its listeners stay until the bench closes its end of the pipe (or two minutes pass).
  int hold[2], ready[2];
  if (::pipe(hold) != 0 || ::pipe(ready) != 0) return 1;
  pid_t holder = asOtherUser(other, [&] {
    ::close(hold[1]);
    ::close(ready[0]);
    for (int i = 0; i < listeners; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) return 1;
    }
    if (::write(ready[1], "r", 1) != 1) return 1;
    readable(hold[0], 120000);
    return 0;
  });
  ::close(hold[0]);
  ::close(ready[1]);
  char r;
  if (!readable(ready[0], 60000) || ::read(ready[0], &r, 1) != 1) {
    std::fprintf(stderr, "the other user's %d listeners did not open\n", listeners);
    return 1;
  }
  ::close(ready[0]);

  // The loops: connect, close, again, until the bench closes its end of the pipe, for at most two
  // minutes and two million connections; each reports how many it made.
  int stop[2];
  if (::pipe(stop) != 0) return 1;
  std::vector<std::pair<pid_t, int>> loopers;
  for (int i = 0; i < loops; ++i) {
    int count[2];
    if (::pipe(count) != 0) return 1;
    pid_t pid = asOtherUser(other, [&] {
      ::close(stop[1]);
      ::close(count[0]);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(inst.port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      long made = 0;
      auto until = Clock::now() + std::chrono::minutes(2);
      for (long n = 0; n < 2'000'000 && Clock::now() < until; ++n) {
        if (n % 64 == 0 && readable(stop[0], 0)) break;
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) continue;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ++made;
        ::close(fd);
      }
      std::string text = std::to_string(made);
      return ::write(count[1], text.data(), text.size()) > 0 ? 0 : 1;
    });
    ::close(count[1]);
    loopers.emplace_back(pid, count[0]);
  }
  ::close(stop[0]);
  auto attackStart = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the flood under way

  double slowest = 0;
  int failed = 0;
  std::vector<double> samples;
  for (int i = 0; i < requests; ++i) {
    double ms = userRequest(inst.port, inst.token);
    if (ms < 0) {
      ++failed;
      slowest = 15000;
    } else {
      samples.push_back(ms);
      slowest = std::max(slowest, ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  ::close(stop[1]);
  long made = 0;
  for (auto& [pid, fd] : loopers) {
    char buf[32] = {};
    if (readable(fd, 130000) && ::read(fd, buf, sizeof buf - 1) > 0) made += std::atol(buf);
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  double attackSeconds = std::chrono::duration<double>(Clock::now() - attackStart).count();
  ::close(hold[1]);
  int status = 0;
  ::waitpid(holder, &status, 0);
  quit(inst);
  std::sort(samples.begin(), samples.end());
  std::printf("web-contended-%s-connects-per-s %.0f (another user's, %d loops, %d listeners held)\n", way.c_str(),
              static_cast<double>(made) / attackSeconds, loops, listeners);
  std::printf("web-contended-%s-failed %d of %d\n", way.c_str(), failed, requests);
  if (!samples.empty())
    std::printf("web-contended-%s-median-ms %.2f\n", way.c_str(), samples[samples.size() / 2]);
  std::printf("web-contended-%s-slowest-ms %.2f (target < 1000)\n", way.c_str(), slowest);
  return 0;
}

// The flood with either owner lookup.
int floods(const std::string& exe, const std::string& work) {
  for (const char* way : {"netlink", "proc"})
    if (int rc = contended(exe, work, way, 10000, 4, 100)) return rc;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (argc > 3 && std::string(argv[3]) != "contended")) {
    std::fprintf(stderr, "usage: web_bench INSTALLER WORKDIR [contended]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (argc > 3) return floods(argv[1], argv[2]);
  if (int rc = latency(20, 1000)) return rc;
  if (int rc = keepAliveReply(argv[1], argv[2], 2000)) return rc;
  if (int rc = headerFlood(argv[1], argv[2], 100L * 1000 * 1000)) return rc;
  if (int rc = idleAfterScript(argv[1], argv[2], 240)) return rc;
  if (int rc = memory(argv[1], argv[2], 200, 20)) return rc;
  return floods(argv[1], argv[2]);
}
