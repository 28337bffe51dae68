// The web installer's loopback HTTP server: listening, serving, and the stop with its deadline.
#include "installer/gui_server_http.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include <httplib.h>

#include "installer/gui_server_api.h"
#include "installer/web_content.h"
#include "utils/sys/socket.h"
#include "utils/sys/term.h"

namespace installer {
namespace {

// Long enough to never end a stream or an install; short enough for poll's millisecond count.
constexpr time_t kNoTimeoutSec = 20 * 24 * 3600;

// One detached thread per connection, so open streams never hold up other requests, and a
// shutdown that joins nothing, so the end of the accept loop never waits for a connection.
struct threadPerConnection : httplib::TaskQueue {
  explicit threadPerConnection(guiHub* h) : hub(h) {}
  void enqueue(std::function<void()> fn) override {
    try {
      std::thread(fn).detach();
    } catch (const std::system_error&) {
      fn();  // no thread to be had: serve it here rather than drop it
    }
  }
  void shutdown() override {
    {
      std::lock_guard<std::mutex> lk(hub->busyMu);
      hub->acceptEnded = true;
    }
    hub->busyCv.notify_all();
  }
  guiHub* hub;
};

requestHeaders headersOf(const httplib::Request& req) {
  requestHeaders h;
  auto all = [&](const char* name, std::vector<std::string>& out) {
    auto range = req.headers.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
  };
  all("Host", h.host);
  all("Origin", h.origin);
  all("Sec-Fetch-Site", h.fetchSite);
  return h;
}

// Streams queued lines as frames until the client goes away; a stalled client only loses lines.
bool streamEvents(const std::shared_ptr<subscriber>& sub, httplib::DataSink& sink) {
  static const std::string greeting = "data: connected\n\n";
  sink.write(greeting.data(), greeting.size());
  while (true) {
    if (std::optional<std::string> line = sub->take(std::chrono::milliseconds(100))) {
      std::string frame = "data: " + *line + "\n\n";
      sink.write(frame.data(), frame.size());
    }
    if (!sink.is_writable()) return false;
  }
}

// Writes the reply; its end (or failure) is seen when the library frees the response.
void attach(guiHub& hub, webReply r, httplib::Response& res) {
  if (r.status != 200) res.status = r.status;
  for (const auto& [k, v] : r.headers) res.set_header(k, v);
  auto finish = [hub = &hub, sub = r.stream, after = r.after](bool) {
    if (sub) hub->unsubscribe(sub);
    if (after) after();
    hub->endRequest();
  };
  if (r.stream) {
    res.set_chunked_content_provider(
        r.contentType, [sub = r.stream](size_t, httplib::DataSink& sink) { return streamEvents(sub, sink); },
        finish);
    return;
  }
  // The provider only carries `finish`: the library writes a set body even after its stop, where
  // it would no longer call a provider, so a reply ending during the stop still goes out whole.
  res.set_content_provider(
      r.body.size(), r.contentType, [](size_t, size_t, httplib::DataSink&) { return false; }, finish);
  res.body = std::move(r.body);
}

}  // namespace

preparedServer prepareWebServer(const Options& opts) {
  preparedServer out;
  auto* svr = new httplib::Server();
  // The library's default would share the port with any other socket that asks.
  svr->set_socket_options([](socket_t fd) { sys::ListenerOptions(fd); });
  int port = svr->bind_to_any_port("127.0.0.1");
  if (port < 0) {
    int e = errno;
    out.err = sys::Error{"listen tcp 127.0.0.1:0: " + std::string(e ? std::strerror(e) : "failed"), nullptr};
    delete svr;
    return out;
  }
  out.url = "http://127.0.0.1:" + std::to_string(port) + "/";

  auto* hub = new guiHub();
  {
    // Kept reachable for the rest of the process: connection threads may still use it.
    static std::mutex keptMu;
    static auto* kept = new std::vector<guiHub*>();
    std::lock_guard<std::mutex> lk(keptMu);
    kept->push_back(hub);
  }
  hub->opts = opts;
  hub->server = svr;
  hub->port = port;
  out.hub = hub;

  bool haveIndex = false;
  for (const webFile& f : webContent()) haveIndex = haveIndex || f.path == "index.html";
  if (!haveIndex) {
    out.err = sys::Error{"open web/dist/index.html: file does not exist", nullptr};
    return out;
  }

  svr->new_task_queue = [hub] {
    {
      std::lock_guard<std::mutex> lk(hub->busyMu);
      hub->serving = true;
    }
    hub->busyCv.notify_all();
    return new threadPerConnection(hub);
  };
  svr->set_read_timeout(kNoTimeoutSec);
  svr->set_write_timeout(kNoTimeoutSec);
  svr->set_keep_alive_timeout(kNoTimeoutSec);
  svr->set_keep_alive_max_count(static_cast<size_t>(1) << 30);
  // Every request is routed here, before the library would read a body or match its own routes.
  svr->set_pre_routing_handler([hub](const httplib::Request& req, httplib::Response& res) {
    // Replies go out as written: the library would compress a set body for a client that asks.
    // The request is the library's own mutable object, handed over as const.
    auto& mutableReq = const_cast<httplib::Request&>(req);
    mutableReq.headers.erase("Accept-Encoding");
    hub->beginRequest();
    try {
      webReply r = routeRequest(*hub, req.method, req.path, headersOf(req));
      // Only the page's files answer byte ranges; API and error replies always go out whole.
      if (r.status != 200 || req.path.rfind("/api/", 0) == 0) mutableReq.ranges.clear();
      attach(*hub, std::move(r), res);
    } catch (...) {
      hub->endRequest();  // the library answers 500; the request no longer holds the stop
      throw;
    }
    // The library answers "Connection: close" itself to a client that asked for it.
    if (req.get_header_value("Connection") == "close") res.headers.erase("Connection");
    return httplib::Server::HandlerResponse::Handled;
  });
  return out;
}

void serveWebServer(guiHub& hub) {
  httplib::Server* svr = hub.server;
  std::thread([svr] {
    if (!svr->listen_after_bind()) {
      int e = errno;
      sys::WriteAll(STDERR_FILENO, "server: accept tcp: " + std::string(e ? std::strerror(e) : "failed") + "\n");
    }
  }).detach();
}

void stopWebServer(guiHub& hub, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  std::unique_lock<std::mutex> lk(hub.busyMu);
  // stop() does nothing before the accept loop runs.
  hub.busyCv.wait_until(lk, until, [&] { return hub.serving || hub.acceptEnded; });
  lk.unlock();
  hub.server->stop();
  lk.lock();
  hub.busyCv.wait_until(lk, until, [&] { return hub.inProgress == 0; });
}

}  // namespace installer
