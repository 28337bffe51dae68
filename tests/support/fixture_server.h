// A loopback HTTP(S) server for tests: routes added at any time, served from its own thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace testsupport {

class FixtureServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Plain http on 127.0.0.1 and a free port; with certPath and keyPath, https.
  FixtureServer();
  FixtureServer(const std::string& certPath, const std::string& keyPath);
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  // "http://127.0.0.1:PORT" (or https).
  const std::string& url() const { return url_; }

  void Route(const std::string& path, Handler h);
  // A fixed answer with a Content-Length.
  void Body(const std::string& path, int status, const std::string& body,
            const std::string& contentType = "application/octet-stream");
  // A redirect to location (a path on this server, or a whole URL).
  void Redirect(const std::string& path, int status, const std::string& location);
  // Announces `announced` bytes, sends the first `sent` of body's repetition, then closes.
  void EarlyClose(const std::string& path, int64_t announced, int64_t sent);
  // A body of `size` bytes, with or without a Content-Length, generated in 1 MiB chunks.
  void Generated(const std::string& path, int64_t size, bool announce = true);
  // A chunked body of `size` bytes that also carries a Content-Length header claiming `claimed`.
  void ChunkedClaiming(const std::string& path, int64_t size, int64_t claimed);
  // A chunked body: head, then fillBytes bytes of fill (then the end of the body, or, with cut, a
  // dropped connection). The server stops on its own once fillBytes are sent, or when the client
  // goes away; Sent tells how many bytes of the body went out.
  void Stream(const std::string& path, const std::string& head, char fill, int64_t fillBytes, bool cut = false);
  int64_t Sent(const std::string& path) const;
  // Announces 1000 bytes, sends the first `sent`, then holds the connection open, sending
  // nothing, until ReleaseStalls (the destructor calls it) or for 60 s at most.
  void Stall(const std::string& path, int64_t sent);
  void ReleaseStalls();
  // Requests served for a path, and for all paths.
  int Hits(const std::string& path) const;
  int TotalHits() const;

 private:
  void start();
  std::unique_ptr<httplib::Server> svr_;
  std::thread thread_;
  std::string url_;
  mutable std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::map<std::string, int> hits_;
  std::map<std::string, int64_t> sent_;
  std::condition_variable released_;
  bool stallsReleased_ = false;
};

// Publishes on host one LTS Node.js release for linux-x64: the index, the tarball of NodeTarball
// and its SHASUMS256.txt line.
void PublishLinuxNodeRelease(FixtureServer& host, const std::string& version);

}  // namespace testsupport
