// The web installer's loopback HTTP server: listening, serving, and the stop with its deadline.
#include "installer/gui_server_http.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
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
  net::steady_timer retry{ioc};  // the pause after a failed accept
  guiHub* hub = nullptr;
  peerCheck* peers = nullptr;
  std::set<webConnection*> open;
  std::set<std::string> acceptErrors;  // written once each
  bool accepting = false;              // an accept, or the pause after a failed one, is pending
  // Accepted, their owners being looked up off this thread: nothing of them is read, and they take
  // no place under the cap.
  std::map<uint64_t, tcp::socket> unchecked;
  uint64_t lastId = 0;
  // The user's, accepted while every open connection was busy: they wait for room, and accepting
  // with them.
  std::deque<tcp::socket> held;
  bool stopping = false;
};

namespace {

constexpr size_t headerLimit = 16 * 1024;
constexpr size_t readSize = 4096;
constexpr auto headerTime = std::chrono::seconds(10);
constexpr auto idleTime = std::chrono::seconds(60);
// A stream's client that takes no frame for this long is gone or stalled for good.
constexpr auto frameTime = std::chrono::seconds(60);
constexpr auto acceptPause = std::chrono::milliseconds(100);
constexpr size_t maxConnections = 256;
// Connections waiting for their owner at most, each holding a descriptor; past it, accepting waits
// for the verdicts. As many as the kernel's accept queue holds: a read of a big table takes tens of
// milliseconds, and accepting must go on meanwhile, or a flood fills the queue and the kernel drops
// the user's connection too.
constexpr size_t maxUnchecked = 4096;
// How long a refused client may go on sending before the connection is cut: closing a socket
// with unread input resets it, and the client could lose the refusal.
constexpr auto lingerTime = std::chrono::seconds(1);

std::string withoutQuery(std::string_view target, std::string* query) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  *query = std::string(target.substr(q + 1));
  return std::string(target.substr(0, q));
}

// Beast refuses a Content-Length that does not fit 64 bits as it refuses a malformed one; one
// such field of digits only still announces a body.
bool announcesBody(std::string_view head) {
  int lengths = 0;
  bool digits = false;
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    size_t end = head.find("\r\n", at + 2);
    if (end == std::string_view::npos || end == at + 2) break;
    std::string_view line = head.substr(at + 2, end - at - 2);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && beast::iequals(line.substr(0, colon), "Content-Length")) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      ++lengths;
      digits = !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
    }
    at = end;
  }
  return lengths == 1 && digits;
}

void admitHeld(webServer& s);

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
  // Waiting for a request's head (idle, or the head still arriving), since when: at the cap the
  // one that has waited longest makes room.
  bool waiting = false;
  std::chrono::steady_clock::time_point since;
  size_t headBytes = 0;  // of the request being read, fed to the parser so far
  bool keepAlive = false;
  bool head = false;
  unsigned version = 11;
  bool chunked = false;
  std::shared_ptr<subscriber> sub;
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
    waiting = false;
    srv.open.erase(this);
    if (sub) srv.hub->unsubscribe(sub);
    sub = nullptr;
    endBusy();
    stream.close();
    if (!srv.held.empty()) net::post(srv.ioc, [&s = srv] { admitHeld(s); });
  }

  void awaitRequest() {
    endBusy();
    if (srv.stopping) return close();
    parser.emplace();
    parser->header_limit(headerLimit);
    // Any body is refused from its header, by its length; none is ever over the limit. (Beast
    // 1.74 takes boost::none as a limit below every length, 0 included.)
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    headBytes = 0;
    waiting = true;
    since = std::chrono::steady_clock::now();
    if (!srv.held.empty()) net::post(srv.ioc, [&s = srv] { admitHeld(s); });  // this one may now make room
    if (!served || buf.size() > 0) return readHeader();
    // Idle keep-alive: the first byte of the next request may take the idle time, the rest of its
    // head the header time. A big head's buffer is not kept meanwhile.
    if (buf.capacity() > readSize) buf.shrink_to_fit();
    stream.expires_after(idleTime);
    stream.async_read_some(buf.prepare(readSize), [self = shared_from_this()](beast::error_code ec, size_t n) {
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
      if (ec == http::error::bad_content_length &&
          announcesBody({static_cast<const char*>(buf.data().data()), buf.size()}))
        return onHeader(http::error::body_limit);
      buf.consume(n);
      headBytes += n;
      if (ec == http::error::need_more) break;
      if (ec) return onHeader(ec);
    }
    if (parser->is_header_done()) return onHeader({});
    size_t have = headBytes + buf.size();
    if (have >= headerLimit) return onHeader(http::error::header_limit);
    stream.async_read_some(buf.prepare(std::min(headerLimit - have, readSize)),
                           [self = shared_from_this()](beast::error_code ec, size_t n) {
                             if (ec) return self->close();  // the client went away, or the header time passed
                             self->buf.commit(n);
                             self->parseHead();
                           });
  }

  void onHeader(beast::error_code ec) {
    waiting = false;
    if (ec == http::error::header_limit) return refuse(431, "request headers too large");
    if (ec == http::error::bad_transfer_encoding || ec == http::error::body_limit) return refuse(413, bodyRefusal);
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
    parser.reset();  // the request's fields are not kept while its reply is made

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

  // The reply's status and headers; Beast sets Connection to what the connection does next.
  template <class Body>
  void fill(http::response<Body>& res, const webReply& r, bool closeAfter) {
    res.version(11);
    res.result(static_cast<unsigned>(r.status));
    if (!r.contentType.empty()) res.set(http::field::content_type, r.contentType);
    for (const auto& [k, v] : r.headers) res.insert(k, v);
    res.keep_alive(!closeAfter);
    // Beast lets a kept 1.1 connection go without saying; a 1.0 client, and an event stream's
    // head as the page has always had it, say it.
    if (!closeAfter && (version < 11 || r.stream)) res.set(http::field::connection, "keep-alive");
    res.set("Content-Security-Policy", "frame-ancestors 'none'");
    res.set("X-Frame-Options", "DENY");
  }

  void send(webReply r) {
    if (closed) {
      if (r.after) r.after();
      return;
    }
    served = true;
    bool closeAfter = !keepAlive || srv.stopping || (r.stream && version < 11);
    if (r.stream) return sendStream(std::move(r), closeAfter);
    if (r.file) {
      auto res = std::make_shared<http::response<http::span_body<const char>>>();
      fill(*res, r, closeAfter);
      res->body() = {r.file->data(), r.file->size()};
      res->prepare_payload();
      return write(std::move(res), std::move(r.after), closeAfter);
    }
    auto res = std::make_shared<http::response<http::string_body>>();
    fill(*res, r, closeAfter);
    res->body() = std::move(r.body);
    res->prepare_payload();
    write(std::move(res), std::move(r.after), closeAfter);
  }

  // The whole reply, or for HEAD its head alone; its memory goes as soon as it is written.
  template <class Body>
  void write(std::shared_ptr<http::response<Body>> res, std::function<void()> after, bool closeAfter) {
    auto sr = std::make_shared<http::response_serializer<Body>>(*res);
    auto done = [self = shared_from_this(), res, sr, after = std::move(after), closeAfter](beast::error_code ec,
                                                                                          size_t) mutable {
      sr.reset();
      res.reset();
      if (after) after();
      if (ec) return self->close();
      if (closeAfter) return self->lingerClose();
      self->awaitRequest();
    };
    stream.expires_after(idleTime);
    if (head)
      http::async_write_header(stream, *sr, std::move(done));
    else
      http::async_write(stream, *sr, std::move(done));
  }

  // The stream's head, then its frames as they come: chunked, or for an HTTP/1.0 client as plain
  // bytes until the connection closes. A HEAD gets the head and no frame.
  void sendStream(webReply r, bool closeAfter) {
    auto res = std::make_shared<http::response<http::empty_body>>();
    fill(*res, r, closeAfter);
    chunked = !closeAfter;
    res->chunked(chunked);
    if (head)
      srv.hub->unsubscribe(r.stream);
    else
      sub = std::move(r.stream);
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*res);
    stream.expires_after(frameTime);
    http::async_write_header(stream, *sr, [self = shared_from_this(), res, sr, after = std::move(r.after),
                                           closeAfter](beast::error_code ec, size_t) {
      if (after) after();
      if (ec) return self->close();
      if (!self->sub) return closeAfter ? self->lingerClose() : self->awaitRequest();
      self->stream.expires_never();  // a stream lasts as long as the page
      self->watchClient();
      self->writeFrame("data: connected\n\n");
    });
  }

  // Half-closes, then reads and drops what the client still sends, for a short while.
  void lingerClose() {
    endBusy();
    waiting = true;  // nothing more to serve: the first to go at the cap
    since = {};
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
    if (line) writeFrame(eventFrame(*line));
  }

  void writeFrame(std::string text) {
    auto frame = std::make_shared<std::string>(std::move(text));
    auto done = [self = shared_from_this(), frame](beast::error_code ec, size_t) {
      if (ec) return self->close();  // also when the client took nothing for the frame time
      self->streamNext();
    };
    // The client's read is pending all along: this sets the write's time alone.
    stream.expires_after(frameTime);
    if (chunked)
      net::async_write(stream, http::make_chunk(net::buffer(*frame)), std::move(done));
    else
      net::async_write(stream, net::buffer(*frame), std::move(done));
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

// Closes the connection that has waited longest for a request's head; false when every open
// connection is inside a request or an event stream.
bool evictLongestWaiting(webServer& s) {
  webConnection* oldest = nullptr;
  for (webConnection* c : s.open)
    if (c->waiting && (!oldest || c->since < oldest->since)) oldest = c;
  if (!oldest) return false;
  oldest->shared_from_this()->close();
  return true;
}

// Starts serving an accepted socket, making room at the cap; false when there is none.
bool admit(webServer& s, tcp::socket& sock) {
  if (s.open.size() >= maxConnections && !evictLongestWaiting(s)) return false;
  beast::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  std::make_shared<webConnection>(s, std::move(sock))->start();
  return true;
}

void acceptNext(webServer& s);

// Accepts again unless the user's connections wait for room or too many wait for their owner.
void resumeAccepting(webServer& s) {
  if (s.accepting || s.stopping || !s.acceptor.is_open() || !s.held.empty() || s.unchecked.size() >= maxUnchecked)
    return;
  acceptNext(s);
}

void admitHeld(webServer& s) {
  while (!s.held.empty() && !s.stopping && admit(s, s.held.front())) s.held.pop_front();
  resumeAccepting(s);
}

// A connection of the user: served at once, or after those already waiting for room.
void offer(webServer& s, tcp::socket sock) {
  if (s.held.empty() && admit(s, sock)) return;
  s.held.push_back(std::move(sock));
}

// A refused connection's socket, given up for the closer thread; -1 when it was closed here.
int giveUp(tcp::socket& sock) {
  beast::error_code ec;
  int fd = sock.release(ec);
  if (!ec) return fd;
  sock.close(ec);
  return -1;
}

// The owners of waiting connections, found off this thread: someone the server does not serve
// goes before a byte is read.
void onVerdicts(webServer& s, const std::vector<peerVerdict>& verdicts) {
  std::vector<int> refused;
  for (const peerVerdict& v : verdicts) {
    auto it = s.unchecked.find(v.id);
    if (it == s.unchecked.end()) continue;  // closed by the stop
    tcp::socket sock = std::move(it->second);
    s.unchecked.erase(it);
    if (v.allowed && !s.stopping)
      offer(s, std::move(sock));
    else if (int fd = giveUp(sock); fd >= 0)
      refused.push_back(fd);
  }
  closeRefused(*s.peers, std::move(refused));
  resumeAccepting(s);
}

void acceptNext(webServer& s) {
  s.accepting = true;
  s.acceptor.async_accept([&s](beast::error_code ec, tcp::socket sock) {
    s.accepting = false;
    if (!s.acceptor.is_open()) return;  // the stop closed it
    if (ec == net::error::connection_aborted) return resumeAccepting(s);
    if (ec) {
      // Out of descriptors, say: tell once, and try again when some may have been freed.
      if (s.acceptErrors.insert(ec.message()).second)
        sys::WriteAll(STDERR_FILENO, "server: accept tcp 127.0.0.1:" + std::to_string(s.hub->port) + ": " +
                                         ec.message() + "\n");
      s.accepting = true;
      s.retry.expires_after(acceptPause);
      s.retry.async_wait([&s](beast::error_code waitEc) {
        s.accepting = false;
        if (!waitEc) resumeAccepting(s);
      });
      return;
    }
    // Someone the server does not serve goes before a byte is read, and takes no room.
    switch (s.stopping ? peerAnswer::refused : checkPeer(*s.peers, sock.native_handle(), ++s.lastId)) {
      case peerAnswer::allowed:
        offer(s, std::move(sock));
        break;
      case peerAnswer::later:
        s.unchecked.emplace(s.lastId, std::move(sock));
        break;
      case peerAnswer::refused:
        if (int fd = giveUp(sock); fd >= 0) closeRefused(*s.peers, {fd});
        break;
    }
    resumeAccepting(s);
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
  srv->peers = newPeerCheck(srv->acceptor.native_handle(), [srv](std::vector<peerVerdict> v) {
    net::post(srv->ioc, [srv, v = std::move(v)] { onVerdicts(*srv, v); });
  });
  if (srv->peers->probe.tablesErr)
    sys::WriteAll(STDERR_FILENO, "server: cannot tell who connects (" + sys::TextOf(srv->peers->probe.diagErr) + "; " +
                                     srv->peers->probe.tablesErr->text + "): every connection will be closed\n");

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
  net::post(srv->ioc, [srv] { resumeAccepting(*srv); });
  std::thread([srv] { srv->ioc.run(); }).detach();
}

void stopWebServer(guiHub& hub, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  webServer* srv = hub.server;
  net::post(srv->ioc, [srv] {
    srv->stopping = true;
    beast::error_code ignored;
    srv->acceptor.close(ignored);
    srv->retry.cancel();
    for (auto& sock : srv->held) sock.close(ignored);
    srv->held.clear();
    for (auto& [id, sock] : srv->unchecked) sock.close(ignored);
    srv->unchecked.clear();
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
