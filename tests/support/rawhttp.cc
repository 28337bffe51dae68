// HTTP/1.1 spoken by hand over loopback sockets, so tests see the server's bytes exactly.
#include "rawhttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace testsupport {
namespace {

int connectLoopback(int port, int recvBuf) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  if (recvBuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recvBuf, sizeof recvBuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

void sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL makes a send to a peer that has closed fail with an error instead of raising
    // SIGPIPE in the test process. On that error, or on a zero return, the rest of the data is
    // dropped without notice.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string requestText(int port, const std::string& method, const std::string& target,
                        const std::vector<std::string>& headerLines, bool close) {
  bool ownHost = false;
  // Only the exact spellings "Host:" and "host:" count as the caller's own Host line, and either
  // one stops the default Host from being added.
  for (const auto& h : headerLines)
    if (h.size() >= 5 && (h.compare(0, 5, "Host:") == 0 || h.compare(0, 5, "host:") == 0)) ownHost = true;
  // The request line comes first, then Host, then the caller's lines in their order, then an
  // optional Connection: close, then the empty line that ends the head. No body is ever sent.
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  if (!ownHost) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : headerLines) req += h + "\r\n";
  if (close) req += "Connection: close\r\n";
  return req + "\r\n";
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Head of a reply: status and headers; false while incomplete.
bool parseHead(const std::string& raw, RawReply& out, size_t& bodyAt) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  size_t lineEnd = raw.find("\r\n");
  std::string statusLine = raw.substr(0, lineEnd);
  // The status is the number after the first space, so "HTTP/1.1 404 Not Found" gives 404. A
  // status line with no space gives 0.
  size_t sp = statusLine.find(' ');
  out.status = sp == std::string::npos ? 0 : std::atoi(statusLine.c_str() + sp + 1);
  size_t pos = lineEnd + 2;
  while (pos < end) {
    size_t e = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      // Leading spaces of a value are skipped and trailing ones kept. Lines without a colon are
      // dropped, and repeated names all stay in the multimap.
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      out.headers.emplace(lower(line.substr(0, colon)), line.substr(v));
    }
    pos = e + 2;
  }
  bodyAt = end + 4;
  return true;
}

// Decodes whole chunks from raw into body; keeps an incomplete chunk in raw.
void decodeChunks(std::string& raw, std::string& body) {
  while (true) {
    size_t lineEnd = raw.find("\r\n");
    if (lineEnd == std::string::npos) return;
    // stoul reads the hex size up to the first non-hex character, so a chunk extension such as
    // "5;x=y" still gives 5.
    size_t size = std::stoul(raw.substr(0, lineEnd), nullptr, 16);
    // A chunk needs its size line, CRLF, size bytes and a closing CRLF. "5\r\nhello\r\n" needs
    // 1+2+5+2 = 10 bytes, and the erase drops exactly those.
    if (raw.size() < lineEnd + 2 + size + 2) return;
    body.append(raw, lineEnd + 2, size);
    raw.erase(0, lineEnd + 2 + size + 2);
    if (size == 0) return;
  }
}

}  // namespace

std::string RawReply::header(const std::string& lowerName) const {
  // With a repeated name the multimap gives one of its values. An absent header and an empty one
  // both give "".
  auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

RawReply ParseReply(const std::string& raw) {
  RawReply out;
  size_t bodyAt = 0;
  // A head that has not fully arrived gives the default reply, with status 0 and no body.
  if (!parseHead(raw, out, bodyAt)) return out;
  std::string rest = raw.substr(bodyAt);
  // Only a "chunked" value, in any case, switches on decoding. Any other body is taken verbatim,
  // with no Content-Length check.
  if (lower(out.header("transfer-encoding")) == "chunked") {
    decodeChunks(rest, out.body);
  } else {
    out.body = rest;
  }
  return out;
}

RawReply RawRequest(int port, const std::string& method, const std::string& target,
                    const std::vector<std::string>& headerLines) {
  int fd = -1;
  try {
    fd = connectLoopback(port, 0);
  } catch (const std::runtime_error&) {
    return RawReply{};  // nobody listens (any more): no reply
  }
  sendAll(fd, requestText(port, method, target, headerLines, true));
  std::string raw;
  char buf[65536];
  while (true) {
    struct pollfd p = {fd, POLLIN, 0};
    // Reading ends when the server closes the connection, on a read error, or when 60 seconds pass
    // with no byte. Whatever arrived by then is parsed.
    if (::poll(&p, 1, 60000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ParseReply(raw);
}

RawStream::RawStream(int port, const std::string& method, const std::string& target, int recvBuf) {
  fd_ = connectLoopback(port, recvBuf);
  sendAll(fd_, requestText(port, method, target, {}, false));
}

RawStream::~RawStream() { Close(); }

void RawStream::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// EINTR from poll or read returns true, so callers go on looping. False comes from a poll timeout
// or failure, or from a read that hit the end or failed; those last two set ended_ for good.
bool RawStream::readSome(int timeoutMs) {
  if (ended_ || fd_ < 0) return false;
  struct pollfd p = {fd_, POLLIN, 0};
  int r = ::poll(&p, 1, timeoutMs);
  if (r < 0 && errno == EINTR) return true;
  if (r <= 0) return false;
  char buf[65536];
  ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  raw_.append(buf, static_cast<size_t>(n));
  decode();
  return true;
}

void RawStream::decode() {
  // Bytes wait in raw_ until the whole head has come. After that raw_ holds only body bytes, and
  // with chunked encoding only the tail of an unfinished chunk.
  if (!haveHead_) {
    size_t bodyAt = 0;
    if (!parseHead(raw_, head_, bodyAt)) return;
    haveHead_ = true;
    raw_.erase(0, bodyAt);
  }
  if (lower(head_.header("transfer-encoding")) == "chunked") {
    decodeChunks(raw_, body_);
  } else {
    body_ += raw_;
    raw_.clear();
  }
}

bool RawStream::WaitFor(const std::string& text, size_t from, int timeoutMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Comparing the size with from first keeps find from starting past the end. The body is tested
  // before any read, so text already there is found even after the stream ended.
  while (body_.size() < from || body_.find(text, from) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) {
      if (ended_ || left.count() <= 0) return false;
    }
  }
  return true;
}

bool RawStream::WaitClosed(int timeoutMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!ended_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // readSome sets ended_ once the read gives end of stream. Its other results are ignored, as
    // only the deadline and ended_ matter here.
    readSome(static_cast<int>(left.count()));
  }
  return true;
}

RawConn::RawConn(int port) : fd_(connectLoopback(port, 0)) {}

RawConn::~RawConn() { Close(); }

void RawConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawConn::Send(const std::string& bytes) { sendAll(fd_, bytes); }

namespace {

size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // Counts matches that do not overlap: "aa" is counted twice in "aaaa" and once in "aaa".
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace

bool RawConn::WaitFor(const std::string& text, int count, int timeoutMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (countOf(got_, text) < static_cast<size_t>(count)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // This check comes after the count, so bytes that arrived together with the close still
    // satisfy the wait.
    if (ended_ || fd_ < 0 || left.count() <= 0) return false;
    struct pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      continue;
    }
    got_.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool RawConn::WaitClosed(int timeoutMs) {
  // A text that never comes: reads to the end or the deadline.
  WaitFor(std::string("\0never\0", 7), 1, timeoutMs);
  // The result of the wait is ignored; what counts is whether the server closed within the time.
  return ended_;
}

}  // namespace testsupport
