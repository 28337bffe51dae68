// The loopback fixture server on cpp-httplib.
#include "fixture_server.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <stdexcept>

#include "support.h"
#include "utils/sys/sha256.h"

namespace testsupport {

// Plain http; start later tells the two kinds apart with a dynamic_cast.
FixtureServer::FixtureServer() : svr_(std::make_unique<httplib::Server>()) { start(); }

FixtureServer::FixtureServer(const std::string& certPath, const std::string& keyPath)
    : svr_(std::make_unique<httplib::SSLServer>(certPath.c_str(), keyPath.c_str())) {
  start();
}

void FixtureServer::start() {
  // Each request runs on a pool worker, so up to 64 requests can be served at once, including
  // Stall connections held open for up to 60 s.
  svr_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  // The library cuts a reply after 5 s without progress; a client under a loaded sanitizer build
  // can pause that long, and the cut would read as a fault of the code under test.
  svr_->set_write_timeout(std::chrono::minutes(5));
  svr_->set_read_timeout(std::chrono::minutes(5));
  // One catch-all GET handler. It counts a hit before looking up the route, so unrouted 404
  // requests also count toward Hits and TotalHits.
  svr_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Handler h;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++hits_[req.path];
      auto it = routes_.find(req.path);
      // The handler is copied out so it runs without holding mu_. Stream and Stall providers lock
      // mu_ themselves, and Route can replace this entry concurrently.
      if (it != routes_.end()) h = it->second;
    }
    if (h) {
      h(req, res);
    } else {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain");
    }
  });
  // Binding to port 0 lets the system pick a free port before the thread starts, so url_ is final
  // once the constructor returns.
  int port = svr_->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("fixture server: cannot bind");
  bool tls = dynamic_cast<httplib::SSLServer*>(svr_.get()) != nullptr;
  url_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
  thread_ = std::thread([this] { svr_->listen_after_bind(); });
  // The constructor returns only once the server reports running, and throws after 30 s.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!svr_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("fixture server: did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Stalls are released first so their providers wake and drop their connections. stop then ends
// listen_after_bind, and join waits for the thread.
FixtureServer::~FixtureServer() {
  ReleaseStalls();
  svr_->stop();
  thread_.join();
}

// Registering a path again replaces its earlier handler.
void FixtureServer::Route(const std::string& path, Handler h) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_[path] = std::move(h);
}

void FixtureServer::Body(const std::string& path, int status, const std::string& body,
                         const std::string& contentType) {
  // The lambda copies status, body and contentType, so the answer outlives the caller's strings.
  Route(path, [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, contentType.c_str());
  });
}

void FixtureServer::Redirect(const std::string& path, int status, const std::string& location) {
  std::string target = location.find("://") == std::string::npos ? url_ + location : location;
  Route(path, [=](const httplib::Request&, httplib::Response& res) { res.set_redirect(target, status); });
}

namespace {
const std::string& chunk() {
  // One shared 1 MiB buffer of 'x', built once and read by every generated body.
  static const std::string c(1 << 20, 'x');
  return c;
}
}  // namespace

void FixtureServer::EarlyClose(const std::string& path, int64_t announced, int64_t sent) {
  Route(path, [=](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(static_cast<size_t>(announced), "application/octet-stream",
                             [sent](size_t offset, size_t, httplib::DataSink& sink) {
                               // The Content-Length promises `announced` bytes but the provider
                               // stops at `sent`. For example, with sent = 1.5 MiB it writes 1
                               // MiB, then 0.5 MiB, then returns false.
                               if (static_cast<int64_t>(offset) >= sent) return false;  // drop the connection
                               size_t n = std::min(chunk().size(), static_cast<size_t>(sent) - offset);
                               sink.write(chunk().data(), n);
                               return true;
                             });
  });
}

void FixtureServer::Generated(const std::string& path, int64_t size, bool announce) {
  Route(path, [=](const httplib::Request&, httplib::Response& res) {
    if (announce) {
      res.set_content_provider(static_cast<size_t>(size), "application/octet-stream",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 (void)offset;
                                 // The library passes the remaining length and advances offset, so
                                 // each call writes up to 1 MiB until `size` bytes are out.
                                 size_t n = std::min(chunk().size(), length);
                                 return sink.write(chunk().data(), n);
                               });
    } else {
      res.set_chunked_content_provider("application/octet-stream",
                                       [size](size_t offset, httplib::DataSink& sink) {
                                         // Without a length, the end is marked by sink.done() once
                                         // offset reaches size. A size of 2.5 MiB goes out as
                                         // chunks of 1, 1 and 0.5 MiB.
                                         if (static_cast<int64_t>(offset) >= size) {
                                           sink.done();
                                           return true;
                                         }
                                         size_t n = std::min(chunk().size(), static_cast<size_t>(size) - offset);
                                         return sink.write(chunk().data(), n);
                                       });
    }
  });
}

void FixtureServer::ChunkedClaiming(const std::string& path, int64_t size, int64_t claimed) {
  Route(path, [=](const httplib::Request&, httplib::Response& res) {
    // The header is set by hand, independent of the chunked body's real size.
    res.set_header("Content-Length", std::to_string(claimed));
    res.set_chunked_content_provider("application/octet-stream", [size](size_t offset, httplib::DataSink& sink) {
      if (static_cast<int64_t>(offset) >= size) {
        sink.done();
        return true;
      }
      return sink.write(chunk().data(), std::min(chunk().size(), static_cast<size_t>(size) - offset));
    });
  });
}

void FixtureServer::Stream(const std::string& path, const std::string& head, char fill, int64_t fillBytes,
                           bool cut) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The counter is reset when the route is registered, not per request, so repeated requests add
    // to one total.
    sent_[path] = 0;
  }
  Route(path, [=, this](const httplib::Request&, httplib::Response& res) {
    // The 64 KiB fill block is made once per request; the shared_ptr lets copies of the provider
    // share it.
    auto block = std::make_shared<std::string>(64 << 10, fill);
    int64_t total = static_cast<int64_t>(head.size()) + fillBytes;
    res.set_chunked_content_provider("application/octet-stream", [=, this](size_t offset, httplib::DataSink& sink) {
      if (static_cast<int64_t>(offset) >= total) {
        if (cut) return false;  // drop the connection without the last chunk
        sink.done();
        return true;
      }
      // While inside head, the rest of head goes out in one write; after it, fill goes in blocks
      // capped by what remains. With a 10-byte head and 100000 fill bytes, the writes are 10,
      // 65536 and 34464 bytes.
      std::string_view out = offset < head.size() ? std::string_view(head).substr(offset)
                                                  : std::string_view(*block).substr(
                                                        0, static_cast<size_t>(std::min<int64_t>(
                                                               static_cast<int64_t>(block->size()), total - offset)));
      // Only bytes the sink accepted are counted, and a failed write, for example after the client
      // leaves, stops the provider.
      if (!sink.write(out.data(), out.size())) return false;
      std::lock_guard<std::mutex> lock(mu_);
      sent_[path] += static_cast<int64_t>(out.size());
      return true;
    });
  });
}

void FixtureServer::Stall(const std::string& path, int64_t sent) {
  Route(path, [=, this](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream", [=, this](size_t offset, size_t, httplib::DataSink& sink) {
      // The first `sent` bytes are taken from the 1 MiB chunk in one write.
      if (static_cast<int64_t>(offset) < sent) return sink.write(chunk().data(), static_cast<size_t>(sent) - offset);
      std::unique_lock<std::mutex> lock(mu_);
      // stallsReleased_ never goes back to false, so stalls that begin after a release drop their
      // connection at once.
      released_.wait_for(lock, std::chrono::seconds(60), [this] { return stallsReleased_; });
      return false;  // drop the connection
    });
  });
}

void FixtureServer::ReleaseStalls() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The flag is set under mu_ before notify_all, so a waiter cannot check it and then miss the
    // wakeup.
    stallsReleased_ = true;
  }
  released_.notify_all();
}

int64_t FixtureServer::Sent(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sent_.find(path);
  return it == sent_.end() ? 0 : it->second;
}

int FixtureServer::Hits(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

int FixtureServer::TotalHits() const {
  std::lock_guard<std::mutex> lock(mu_);
  int total = 0;
  // This includes paths that had no route.
  for (const auto& [path, n] : hits_) total += n;
  return total;
}

void PublishLinuxNodeRelease(FixtureServer& host, const std::string& version) {
  const std::string file = "node-" + version + "-linux-x64.tar.xz";
  std::string tarball = NodeTarball(version);
  sys::Sha256 sum;
  sum.Update(tarball);
  // The index lists this single release, marked LTS.
  host.Body("/dist/index.json", 200, "[{\"version\":\"" + version + "\",\"lts\":\"Jod\"}]", "application/json");
  host.Body("/dist/" + version + "/" + file, 200, tarball);
  // The digest comes from the same tarball bytes that are served, and the two spaces before the
  // file name follow the SHASUMS256 layout.
  host.Body("/dist/" + version + "/SHASUMS256.txt", 200, sum.HexDigest() + "  " + file + "\n", "text/plain");
}

}  // namespace testsupport
