// Download throughput and memory: setup's download (progress to a pipe, checksum on) against
// `curl -o`, on the same 1 GiB loopback body, in alternating runs of separate processes; and the
// peak memory of reading a huge release index of empty elements.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/setup/node.h"
#include "cli/setup/progress.h"

extern char** environ;

namespace {

constexpr size_t kChunk = 1 << 20;

int serve(int64_t size) {
  static const std::string chunk(kChunk, 'x');
  httplib::Server svr;
  svr.Get("/big", [size](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(static_cast<size_t>(size), "application/octet-stream",
                             [](size_t, size_t length, httplib::DataSink& sink) {
                               return sink.write(chunk.data(), std::min(chunk.size(), length));
                             });
  });
  int port = svr.bind_to_any_port("127.0.0.1");
  std::printf("%d\n", port);
  std::fflush(stdout);
  svr.listen_after_bind();
  return 0;
}

// The release host for the index run: a huge index of "{}," ending in one LTS entry at
// /dist/index.json, and a small one at /small/dist/index.json.
int serveIndex(int64_t bytes) {
  const std::string last = R"({"version":"v20.1.0","lts":"Iron"}])";
  std::string objects = "{},";
  while (static_cast<int64_t>(objects.size()) < bytes) objects += objects;
  objects.resize(static_cast<size_t>(bytes) / 3 * 3);
  const std::string big = "[" + objects + last, small = "[" + last;
  httplib::Server svr;
  svr.Get("/dist/index.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/json");
  });
  svr.Get("/small/dist/index.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(small, "application/json");
  });
  int port = svr.bind_to_any_port("127.0.0.1");
  std::printf("%d\n", port);
  std::fflush(stdout);
  svr.listen_after_bind();
  return 0;
}

int indexOnce(const std::string& url) {
  ::setenv("LUMO_TEST_NODE_DIST_URL", url.c_str(), 1);
  setup::nodeAsset a = setup::latestNodeLTSAsset({"linux", "amd64", "", ""});
  if (a.err) {
    std::fprintf(stdout, "error: %s\n", a.err->text.c_str());
    return 1;
  }
  return a.version == "v20.1.0" ? 0 : 1;
}

int downloadOnce(const std::string& url, const std::string& dest) {
  setup::checkedDownload d = setup::downloadFileSHA256(url, dest);
  if (d.err) {
    std::fprintf(stdout, "error: %s\n", d.err->text.c_str());
    return 1;
  }
  return 0;
}

struct runResult {
  double seconds = 0;
  double peakMiB = 0;
  int status = -1;
};

// Runs argv with its standard error on a pipe that is drained, as a terminal-less run would be.
runResult timed(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  runResult r;
  if (rc != 0) {
    ::close(fds[0]);
    return r;
  }
  char buf[4096];
  while (::read(fds[0], buf, sizeof buf) > 0) {
  }
  ::close(fds[0]);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peakMiB = static_cast<double>(ru.ru_maxrss) / 1024.0;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

// Starts `self mode arg` as the server process; gives its pid and the port it printed.
pid_t startServer(const std::string& self, const std::string& mode, const std::string& arg, int& port) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  pid_t server = ::fork();
  if (server == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(self.c_str(), self.c_str(), mode.c_str(), arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  char portBuf[32] = {0};
  ssize_t n = ::read(out[0], portBuf, sizeof portBuf - 1);
  ::close(out[0]);
  port = n > 0 ? std::atoi(portBuf) : 0;
  return server;
}

// Peak memory of the index lookup on the huge index, beside the same on a small one.
int runIndex(const std::string& self, int64_t bytes) {
  int port = 0;
  pid_t server = startServer(self, "serve-index", std::to_string(bytes), port);
  if (port <= 0) return 1;
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  runResult big = timed({self, "index", url}), small = timed({self, "index", url + "/small"});
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  if (big.status != 0 || small.status != 0) {
    std::fprintf(stderr, "index run failed\n");
    return 1;
  }
  std::printf("index of %.1f MB of {}: %.3f s, peak %.1f MiB (small index: peak %.1f MiB)\n",
              static_cast<double>(bytes) / 1e6, big.seconds, big.peakMiB, small.peakMiB);
  std::printf("index-peak-rss-mib %.1f\n", big.peakMiB);
  return 0;
}

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc > 2) return serve(std::atoll(argv[2]));
  if (mode == "download" && argc > 3) return downloadOnce(argv[2], argv[3]);
  if (mode == "serve-index" && argc > 2) return serveIndex(std::atoll(argv[2]));
  if (mode == "index" && argc > 2) return indexOnce(argv[2]);
  if (mode == "run-index") return runIndex(argv[0], argc > 2 ? std::atoll(argv[2]) : 15'000'000);
  if (mode != "run" || argc < 3) {
    std::fprintf(stderr, "usage: %s run <folder> [pairs] [bytes] | run-index [bytes]\n", argv[0]);
    return 2;
  }
  std::string dir = argv[2];
  int pairs = argc > 3 ? std::atoi(argv[3]) : 5;
  int64_t size = argc > 4 ? std::atoll(argv[4]) : (int64_t{1} << 30);

  // The server is a process of its own, so its memory does not count against either client.
  int port = 0;
  pid_t server = startServer(argv[0], "serve", std::to_string(size), port);
  if (port <= 0) return 1;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big";
  std::string oursFile = dir + "/bench-ours.bin", curlFile = dir + "/bench-curl.bin";

  std::vector<double> ours, curl, rss;
  for (int i = 0; i < pairs; ++i) {
    // Alternate which one goes first, so neither always gets the warmer cache.
    for (int k = 0; k < 2; ++k) {
      bool oursTurn = (i + k) % 2 == 0;
      runResult r = oursTurn ? timed({argv[0], "download", url, oursFile})
                             : timed({"curl", "-s", "-o", curlFile, url});
      if (r.status != 0) {
        std::fprintf(stderr, "%s run failed\n", oursTurn ? "download" : "curl");
        ::kill(server, SIGTERM);
        return 1;
      }
      double mibps = static_cast<double>(size) / (1 << 20) / r.seconds;
      std::printf("pair %d %-4s %.3f s  %.0f MiB/s  peak %.1f MiB\n", i + 1, oursTurn ? "ours" : "curl", r.seconds,
                  mibps, r.peakMiB);
      (oursTurn ? ours : curl).push_back(mibps);
      if (oursTurn) rss.push_back(r.peakMiB);
      ::unlink((oursTurn ? oursFile : curlFile).c_str());
    }
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  std::printf("median ours %.0f MiB/s, curl %.0f MiB/s\n", median(ours), median(curl));
  std::printf("download-throughput-ratio %.2f\n", median(ours) / median(curl));
  std::printf("download-peak-rss-mib %.1f\n", *std::max_element(rss.begin(), rss.end()));
  return 0;
}
