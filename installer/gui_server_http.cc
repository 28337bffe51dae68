// The web installer's loopback HTTP server: listening, serving, and the stop with its deadline.
#include "installer/gui_server_http.h"

#include <unistd.h>

#include <cstdio>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "installer/gui_server_api.h"
#include "installer/gui_server_peer.h"
#include "installer/web_content.h"
#include "utils/sys/socket.h"
#include "utils/sys/term.h"

namespace installer {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

struct webConnection;

// Everything here but the work guard is touched only on the one I/O thread, which is what
// serialises the connections' handlers.
struct webServer {
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  guiHub* hub = nullptr;
  std::set<webConnection*> open;
  bool stopping = false;
};

namespace {

constexpr size_t headerLimit = 16 * 1024;
constexpr auto headerTime = std::chrono::seconds(10);
constexpr auto idleTime = std::chrono::seconds(60);
constexpr size_t maxConnections = 256;
// How long a refused client may go on sending before the connection is cut: closing a socket
// with unread input resets it, and the client could lose the refusal.
constexpr auto lingerTime = std::chrono::seconds(1);

std::string withoutQuery(std::string_view target, std::string* query) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  *query = std::string(target.substr(q + 1));
  return std::string(target.substr(0, q));
}

std::string chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

}  // namespace

struct webConnection : std::enable_shared_from_this<webConnection> {
  webConnection(webServer& s, tcp::socket sock) : srv(s), stream(std::move(sock)) {}

  webServer& srv;
  beast::tcp_stream stream;
  beast::flat_buffer buf;
  std::optional<http::request_parser<http::empty_body>> parser;
  bool served = false;  // a reply went out: the next request may wait the idle time
  bool busy = false;    // between a request's head and the end of its reply; counted in the hub
  bool closed = false;
  size_t headBytes = 0;  // of the request being read, fed to the parser so far
  bool keepAlive = false;
  bool head = false;
  unsigned version = 11;
  bool chunked = false;
  std::shared_ptr<subscriber> sub;
  std::string out;
  char scratch[4096];

  void start() {
    srv.open.insert(this);
    awaitRequest();
  }

  // The request's reply is out (or never will be): it no longer holds the stop.
  void endBusy() {
    if (busy) srv.hub->endRequest();
    busy = false;
  }

  void close() {
    if (closed) return;
    closed = true;
    srv.open.erase(this);
    if (sub) srv.hub->unsubscribe(sub);
    sub = nullptr;
    endBusy();
    stream.close();
  }

  void awaitRequest() {
    endBusy();
    if (srv.stopping) return close();
    parser.emplace();
    parser->header_limit(headerLimit);
    headBytes = 0;
    if (!served || buf.size() > 0) return readHeader();
    // Idle keep-alive: the first byte of the next request may take the idle time, the rest of its
    // head the header time.
    stream.expires_after(idleTime);
    stream.async_read_some(buf.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->close();
      self->buf.commit(n);
      self->readHeader();
    });
  }

  // The parser's own limit holds only for the bytes of one read, so the head is fed to it here
  // and counted whole.
  void readHeader() {
    stream.expires_after(headerTime);
    parseHead();
  }

  void parseHead() {
    beast::error_code ec;
    while (buf.size() > 0 && !parser->is_header_done()) {
      size_t n = parser->put(buf.data(), ec);
      buf.consume(n);
      headBytes += n;
      if (ec == http::error::need_more) break;
      if (ec) return onHeader(ec);
    }
    if (parser->is_header_done()) return onHeader({});
    size_t have = headBytes + buf.size();
    if (have >= headerLimit) return onHeader(http::error::header_limit);
    stream.async_read_some(buf.prepare(headerLimit - have), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->close();  // the client went away, or the header time passed
      self->buf.commit(n);
      self->parseHead();
    });
  }

  void onHeader(beast::error_code ec) {
    if (ec == http::error::header_limit) return refuse(431, "request headers too large");
    if (ec == http::error::bad_transfer_encoding) return refuse(413, bodyRefusal);
    if (ec) return refuse(400, "bad request");
    // Nothing is served once the run is ending, on any connection.
    if (srv.stopping || srv.hub->isDone()) return close();
    const auto& req = parser->get();
    // A body is never read: left in the connection, its bytes would be taken as a request.
    auto length = parser->content_length();
    if ((length && *length > 0) || req.count(http::field::transfer_encoding) > 0) return refuse(413, bodyRefusal);

    busy = true;
    srv.hub->beginRequest();
    keepAlive = req.keep_alive();
    version = req.version();
    std::string method(req.method_string());
    head = method == "HEAD";
    std::string query;
    std::string path = withoutQuery(req.target(), &query);
    requestHeaders h;
    auto all = [&](http::field f, std::vector<std::string>& to) {
      auto range = req.equal_range(f);
      for (auto it = range.first; it != range.second; ++it) to.emplace_back(it->value());
    };
    all(http::field::host, h.host);
    all(http::field::origin, h.origin);
    all(http::field::authorization, h.authorization);
    for (const auto& f : req)
      if (beast::iequals(f.name_string(), "Sec-Fetch-Site")) h.fetchSite.emplace_back(f.value());

    if (std::optional<webReply> refused = refuseRequest(*srv.hub, path, query, h)) return send(std::move(*refused));
    if (path.rfind("/api/", 0) != 0 || path == "/api/events") return send(routeRequest(*srv.hub, method, path));
    // API handlers may run for minutes (installs, probes, the launch): off the I/O thread.
    try {
      std::thread([self = shared_from_this(), method, path] {
        webReply r;
        try {
          r = routeRequest(*self->srv.hub, method, path);
        } catch (const std::exception&) {
          r = plainError(500, "500 internal server error");
        }
        net::post(self->srv.ioc, [self, r = std::move(r)]() mutable { self->send(std::move(r)); });
      }).detach();
    } catch (const std::system_error&) {
      send(plainError(503, "503 service unavailable"));
    }
  }

  void refuse(int status, const std::string& text) {
    keepAlive = false;
    head = false;
    send(plainError(status, text));
  }

  // The whole reply in one write; for an event stream, its head and greeting.
  void send(webReply r) {
    if (closed) {
      if (r.after) r.after();
      return;
    }
    bool isStream = r.stream != nullptr;
    bool closeAfter = !keepAlive || srv.stopping || (isStream && version < 11);
    chunked = isStream && !closeAfter;
    std::string text = "HTTP/1.1 " + std::to_string(r.status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(r.status))) + "\r\n";
    if (!r.contentType.empty()) text += "Content-Type: " + r.contentType + "\r\n";
    std::string connectionValue = version < 11 && !closeAfter ? "keep-alive" : "";
    for (const auto& [k, v] : r.headers) {
      if (beast::iequals(k, "Connection"))
        connectionValue = v;
      else
        text += k + ": " + v + "\r\n";
    }
    if (closeAfter) connectionValue = "close";
    if (!connectionValue.empty()) text += "Connection: " + connectionValue + "\r\n";
    text += "Content-Security-Policy: frame-ancestors 'none'\r\nX-Frame-Options: DENY\r\n";
    if (chunked) text += "Transfer-Encoding: chunked\r\n";
    if (!isStream) text += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    text += "\r\n";
    if (isStream) {
      static const std::string greeting = "data: connected\n\n";
      text += chunked ? chunk(greeting) : greeting;
      sub = std::move(r.stream);
      stream.expires_never();  // a stream lasts as long as the page
    } else {
      if (!head) text += r.body;
      stream.expires_after(idleTime);
    }
    out = std::move(text);
    served = true;
    net::async_write(stream, net::buffer(out),
                     [self = shared_from_this(), after = std::move(r.after), isStream, closeAfter](
                         beast::error_code ec, size_t) {
                       if (after) after();
                       if (ec) return self->close();
                       if (isStream) {
                         self->watchClient();
                         return self->streamNext();
                       }
                       if (closeAfter) return self->lingerClose();
                       self->awaitRequest();
                     });
  }

  // Half-closes, then reads and drops what the client still sends, for a short while.
  void lingerClose() {
    endBusy();
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(lingerTime);
    drain();
  }
  void drain() {
    stream.async_read_some(net::buffer(scratch), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  // One frame at a time from the subscriber's queue; with the queue empty, its next offer
  // posts the loop back here.
  void streamNext() {
    if (closed || !sub) return;
    std::weak_ptr<webConnection> weak = shared_from_this();
    std::optional<std::string> line = sub->next([weak, &ioc = srv.ioc] {
      net::post(ioc, [weak] {
        if (auto self = weak.lock()) self->streamNext();
      });
    });
    if (!line) return;
    std::string frame = eventFrame(*line);
    out = chunked ? chunk(frame) : frame;
    net::async_write(stream, net::buffer(out), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->streamNext();
    });
  }

  // A stream's client says nothing more; a read ends when it goes away.
  void watchClient() {
    stream.async_read_some(net::buffer(scratch), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->watchClient();
    });
  }

  static inline const std::string bodyRefusal = "request bodies are not accepted";
};

namespace {

void acceptNext(webServer& s) {
  s.acceptor.async_accept([&s](beast::error_code ec, tcp::socket sock) {
    if (!s.acceptor.is_open()) return;  // the stop closed it
    if (ec == net::error::connection_aborted) return acceptNext(s);
    if (ec) {
      sys::WriteAll(STDERR_FILENO, "server: accept tcp 127.0.0.1:" + std::to_string(s.hub->port) + ": " +
                                       ec.message() + "\n");
      return;
    }
    // Another user's connection goes before a byte of it is read, and takes no place under the cap.
    if (!webPeerAllowed(sock.native_handle())) {
      sock.close(ec);
      return acceptNext(s);
    }
    if (s.stopping || s.open.size() >= maxConnections) {
      sock.close(ec);
    } else {
      sock.set_option(tcp::no_delay(true), ec);
      std::make_shared<webConnection>(s, std::move(sock))->start();
    }
    acceptNext(s);
  });
}

}  // namespace

preparedServer prepareWebServer(const Options& opts) {
  preparedServer out;
  webServer* srv = nullptr;
  beast::error_code ec;
  try {
    srv = new webServer();
    tcp::acceptor& a = srv->acceptor;
    a.open(tcp::v4(), ec);
    // Rebinding while old connections linger is fine; sharing the port (SO_REUSEPORT) is not.
    if (!ec) sys::ListenerOptions(a.native_handle());
    if (!ec) a.bind({net::ip::address_v4::loopback(), 0}, ec);
    if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
  } catch (const boost::system::system_error& e) {
    ec = e.code();
  }
  if (ec) {
    out.err = sys::Error{"listen tcp 127.0.0.1:0: " + ec.message(), nullptr};
    delete srv;
    return out;
  }
  int port = srv->acceptor.local_endpoint().port();

  // Kept for the rest of the process: worker threads may still use them.
  auto* hub = new guiHub();
  hub->opts = opts;
  hub->server = srv;
  hub->port = port;
  srv->hub = hub;
  out.hub = hub;
  if (std::optional<sys::Error> err = newToken(hub->token)) {
    out.err = err;
    return out;
  }
  out.url = "http://127.0.0.1:" + std::to_string(port) + "/?token=" + hub->token;

  bool haveIndex = false;
  for (const webFile& f : webContent()) haveIndex = haveIndex || f.path == "index.html";
  if (!haveIndex) out.err = sys::Error{"open web/dist/index.html: file does not exist", nullptr};
  return out;
}

void serveWebServer(guiHub& hub) {
  webServer* srv = hub.server;
  acceptNext(*srv);
  std::thread([srv] { srv->ioc.run(); }).detach();
}

void stopWebServer(guiHub& hub, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  webServer* srv = hub.server;
  net::post(srv->ioc, [srv] {
    srv->stopping = true;
    beast::error_code ignored;
    srv->acceptor.close(ignored);
    {
      std::lock_guard<std::mutex> lk(srv->hub->busyMu);
      srv->hub->acceptEnded = true;
    }
    srv->hub->busyCv.notify_all();
    // Idle connections, and those whose next request is still arriving, go at once.
    std::vector<std::shared_ptr<webConnection>> idle;
    for (webConnection* c : srv->open)
      if (!c->busy) idle.push_back(c->shared_from_this());
    for (const auto& c : idle) c->close();
  });
  std::unique_lock<std::mutex> lk(hub.busyMu);
  hub.busyCv.wait_until(lk, until, [&] { return hub.acceptEnded && hub.inProgress == 0; });
}

}  // namespace installer
