// HTTP/1.1 spoken by hand over loopback sockets, so tests see the server's bytes exactly.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct RawReply {
  int status = 0;                                // 0 when no reply came
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;                              // chunked bodies decoded
  std::string header(const std::string& lowerName) const;
  bool has(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
};

// One request on a fresh connection with "Connection: close", read to the end; status 0 when the
// connection is refused or closed without a reply. Unless
// `headerLines` holds its own "Host:" line, "Host: 127.0.0.1:PORT" is sent.
RawReply RawRequest(int port, const std::string& method, const std::string& target,
                    const std::vector<std::string>& headerLines = {});

// Splits a whole HTTP reply into status, headers and decoded body.
RawReply ParseReply(const std::string& raw);

// An open request whose reply is read as it comes: an event stream.
class RawStream {
 public:
  // recvBuf > 0 sets the socket's receive buffer before connecting.
  RawStream(int port, const std::string& method, const std::string& target, int recvBuf = 0);
  ~RawStream();
  RawStream(const RawStream&) = delete;
  RawStream& operator=(const RawStream&) = delete;

  // Reads until the decoded body holds `text` at or after `from` (false on timeout or end).
  bool WaitFor(const std::string& text, size_t from = 0, int timeoutMs = 60000);
  // Reads until the server closes the connection (false on timeout).
  bool WaitClosed(int timeoutMs = 60000);
  // The decoded body so far.
  const std::string& Body() const { return body_; }
  // Status line and headers, once read.
  const RawReply& Head() const { return head_; }
  void Close();

 private:
  bool readSome(int timeoutMs);  // false on timeout or end
  void decode();
  int fd_ = -1;
  bool ended_ = false;
  bool haveHead_ = false;
  std::string raw_;   // undecoded bytes after the head
  std::string body_;
  RawReply head_;
};

// A connection that sends bytes exactly as given and keeps every byte of the answer undecoded:
// pipelined, smuggled, over-long or half-sent requests.
class RawConn {
 public:
  explicit RawConn(int port);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  void Send(const std::string& bytes);
  // Reads until the bytes received hold `text` `count` times (false on timeout or end).
  bool WaitFor(const std::string& text, int count = 1, int timeoutMs = 60000);
  // Reads until the server closes the connection (false on timeout).
  bool WaitClosed(int timeoutMs = 60000);
  const std::string& Received() const { return got_; }
  void Close();

 private:
  int fd_ = -1;
  bool ended_ = false;
  std::string got_;
};

}  // namespace testsupport
