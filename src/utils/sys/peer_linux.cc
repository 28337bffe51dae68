// Who owns the other end of a loopback TCP connection, on Linux: sock_diag, or /proc/net/tcp.
#include "utils/sys/peer_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sys {

namespace {

PeerOwnerResult failure(Error err) {
  PeerOwnerResult r;
  r.err = std::move(err);
  return r;
}
PeerOwnerResult failure(const char* what, int err) { return failure(Wrap(what, FromErrno(err))); }
PeerOwnerResult failure(const char* text) { return failure(Error{text, nullptr}); }

// A socket whose process closed it lingers in the table without an inode, and the kernel reports
// uid 0 for it once it is in TIME_WAIT: it belongs to nobody.
PeerOwnerResult ownerOf(uint64_t uid, uint64_t inode) {
  if (inode == 0) return failure("the socket has no owner: its process closed it");
  PeerOwnerResult r;
  r.uid = static_cast<uid_t>(uid);
  return r;
}

size_t addrLen(int family) { return family == AF_INET ? 4 : 16; }

bool readEnd(const sockaddr_storage& sa, int family, unsigned char* addr, uint16_t* port) {
  if (sa.ss_family != family) return false;
  if (family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    std::memcpy(addr, &in->sin_addr, 4);
    *port = ntohs(in->sin_port);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    std::memcpy(addr, &in6->sin6_addr, 16);
    *port = ntohs(in6->sin6_port);
  }
  return true;
}

// An IPv6 socket that reached an IPv4 address: its ends are the IPv4-mapped ones (::ffff:a.b.c.d).
TcpEnds mapped(const TcpEnds& v4) {
  TcpEnds m = v4;
  m.family = AF_INET6;
  std::memset(m.src, 0, sizeof m.src);
  std::memset(m.dst, 0, sizeof m.dst);
  m.src[10] = m.src[11] = m.dst[10] = m.dst[11] = 0xff;
  std::memcpy(m.src + 12, v4.src, 4);
  std::memcpy(m.dst + 12, v4.dst, 4);
  return m;
}

bool sameEnds(const inet_diag_msg& m, const TcpEnds& ends) {
  if (m.idiag_family == AF_INET6 && ends.family == AF_INET) return sameEnds(m, mapped(ends));
  size_t n = addrLen(ends.family);
  return m.idiag_family == ends.family && m.id.idiag_sport == htons(ends.srcPort) &&
         m.id.idiag_dport == htons(ends.dstPort) && std::memcmp(m.id.idiag_src, ends.src, n) == 0 &&
         std::memcmp(m.id.idiag_dst, ends.dst, n) == 0;
}

uint8_t diagProtocol() {
#ifdef LUMO_TEST_HOOKS
  // A protocol without a diagnostics handler: the kernel then answers as one built without TCP's.
  if (const char* v = std::getenv("LUMO_TEST_PEER_DIAG_PROTOCOL"); v && *v) return static_cast<uint8_t>(std::atoi(v));
#endif
  return IPPROTO_TCP;
}

// One exact lookup (no dump): the kernel queues its reply while the send runs, so the reads never
// wait, and a few of them are enough.
DiagAnswer askDiag(int nl, uint32_t seq, const TcpEnds& ends) {
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  msg.head.nlmsg_seq = seq;
  msg.req.sdiag_family = static_cast<uint8_t>(ends.family);
  msg.req.sdiag_protocol = diagProtocol();
  msg.req.idiag_states = ~0u;
  inet_diag_sockid& id = msg.req.id;
  id.idiag_sport = htons(ends.srcPort);
  id.idiag_dport = htons(ends.dstPort);
  std::memcpy(id.idiag_src, ends.src, addrLen(ends.family));
  std::memcpy(id.idiag_dst, ends.dst, addrLen(ends.family));
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof msg)) return {false, failure("sock_diag send", sent < 0 ? errno : EIO)};

  alignas(nlmsghdr) char buf[8192];
  for (int reads = 0; reads < 4; ++reads) {
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    ssize_t got = ::recvfrom(nl, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) break;  // nothing (more) about this socket
    if (got < 0) return {false, failure("sock_diag receive", errno)};
    if (static_cast<size_t>(got) > sizeof buf) return {false, failure("sock_diag: reply too long")};
    if (from.nl_pid != 0) continue;  // only the kernel answers
    int len = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {false, failure("sock_diag: short error reply")};
        int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        // ENOENT: no such socket, or no handler for the protocol (ProbePeerSource tells which for
        // the run). Anything else: the kernel could not look.
        return {err == ENOENT, failure("sock_diag", err)};
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (sameEnds(*m, ends)) return {true, ownerOf(m->idiag_uid, m->idiag_inode)};
    }
  }
  return {false, failure("sock_diag: no reply")};
}

// One netlink socket for the process, opened at the first lookup (the probe at start) and kept: a
// server out of descriptors must still be able to tell who a connection it has accepted belongs to.
std::mutex g_diagLock;
int g_diag = -1;
uint32_t g_seq = 0;

DiagAnswer diagOwner(const TcpEnds& ends) {
  std::lock_guard<std::mutex> lock(g_diagLock);
  if (g_diag < 0) {
    g_diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (g_diag < 0) return {false, failure("sock_diag socket", errno)};
  }
  // Whatever an earlier lookup left unread is dropped; its sequence number would not match anyway.
  char stale[256];
  for (int i = 0; i < 64 && ::recv(g_diag, stale, sizeof stale, MSG_DONTWAIT | MSG_TRUNC) >= 0; ++i) {
  }
  return askDiag(g_diag, ++g_seq, ends);
}

// The whole field as a number: digits only, no sign, no prefix.
bool parseNumber(std::string_view s, int base, uint64_t* out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

// The family of an end as the table prints it: 8 hex digits of address for IPv4, 32 for IPv6,
// then a colon and 4 of port. 0 for anything else.
int endFamily(std::string_view f) {
  if (f.size() == 13 && f[8] == ':') return AF_INET;
  if (f.size() == 37 && f[32] == ':') return AF_INET6;
  return 0;
}

bool parsePort(std::string_view f, uint16_t* port) {
  uint64_t p;
  if (!parseNumber(f.substr(f.size() - 4), 16, &p)) return false;
  *port = static_cast<uint16_t>(p);
  return true;
}

// "0100007F:1F90": the address as the kernel prints it (each 32-bit word of it as a host-order
// number in 8 hex digits), a colon, the port in 4 hex digits.
bool parseAddress(std::string_view f, int family, unsigned char* addr) {
  for (size_t w = 0; w < addrLen(family) / 4; ++w) {
    uint64_t v;
    if (!parseNumber(f.substr(w * 8, 8), 16, &v)) return false;
    uint32_t word = static_cast<uint32_t>(v);
    std::memcpy(addr + w * 4, &word, 4);
  }
  return true;
}

// A socket asked about, as the table being read lists it.
struct wanted {
  TcpEnds ends;
  PeerQuery* query;
  bool found = false;
  bool pastBound = false;  // not in the lines read of a table that had more
};

// The family and both ports: most rows are told apart from every socket asked about by these alone.
uint64_t portKey(int family, uint16_t srcPort, uint16_t dstPort) {
  return (family == AF_INET6 ? 1ull << 32 : 0) | (uint64_t{srcPort} << 16) | dstPort;
}

using wantedIndex = std::unordered_multimap<uint64_t, wanted*>;

// The fields of a row, one after the other, split at spaces and tabs.
struct fields {
  std::string_view rest;
  std::string_view next() {
    size_t at = rest.find_first_not_of(" \t");
    if (at == std::string_view::npos) return {};
    size_t end = rest.find_first_of(" \t", at);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view f = rest.substr(at, end - at);
    rest.remove_prefix(end);
    return f;
  }
};

// A row of the table: "sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...". Answers
// the socket asked about whose row it is; a malformed row answers nothing. Returns how many it
// answered. Most rows are another socket's: their ports alone tell.
size_t matchRow(std::string_view line, const wantedIndex& index) {
  fields row{line};
  row.next();
  std::string_view localEnd = row.next(), remoteEnd = row.next();
  int family = endFamily(localEnd);
  uint16_t localPort, remotePort;
  if (family == 0 || endFamily(remoteEnd) != family || !parsePort(localEnd, &localPort) ||
      !parsePort(remoteEnd, &remotePort))
    return 0;
  auto [first, last] = index.equal_range(portKey(family, localPort, remotePort));
  if (first == last) return 0;
  std::string_view f[7];  // st, tx:rx, tr:when, retrnsmt, uid, timeout, inode
  for (std::string_view& field : f) field = row.next();
  std::string_view uidField = f[4], inodeField = f[6];
  unsigned char local[16] = {}, remote[16] = {};
  uint64_t uid, inode;
  if (inodeField.empty() || !parseAddress(localEnd, family, local) || !parseAddress(remoteEnd, family, remote) ||
      uidField.size() > 10 || !parseNumber(uidField, 10, &uid) || uid > UINT32_MAX || inodeField.size() > 20 ||
      !parseNumber(inodeField, 10, &inode))
    return 0;
  size_t len = addrLen(family), answered = 0;
  for (auto it = first; it != last; ++it) {
    wanted& w = *it->second;
    if (w.found || std::memcmp(local, w.ends.src, len) != 0 || std::memcmp(remote, w.ends.dst, len) != 0) continue;
    w.found = true;
    w.query->owner = ownerOf(uid, inode);
    ++answered;
  }
  return answered;
}

// Reads the table from fd, each line and the line count bounded, until every socket asked about
// is answered or the table ends. What the bound kept unanswered is marked pastBound.
std::optional<Error> scanTable(int fd, std::vector<wanted>& want, size_t maxLines) {
  wantedIndex index;
  for (wanted& w : want)
    if (!w.found) index.emplace(portKey(w.ends.family, w.ends.srcPort, w.ends.dstPort), &w);
  size_t left = index.size();
  // Large reads: the kernel writes a table of many sockets in fewer calls. Freed when the scan ends.
  constexpr size_t readSize = 64 * 1024;
  std::unique_ptr<char[]> buf(new char[readSize]);
  const char* at = buf.get();
  const char* end = at;
  // A line cut by the end of a read, kept for the next one.
  char part[kTableLineMax];
  size_t partLen = 0, lines = 0;
  bool tooLong = false;
  auto endLine = [&](std::string_view line) {
    ++lines;
    if (!tooLong && line.size() <= kTableLineMax) left -= matchRow(line, index);
    partLen = 0;
    tooLong = false;
  };
  while (left > 0) {
    if (at == end) {
      ssize_t got = ::read(fd, buf.get(), readSize);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Wrap("read", FromErrno(errno));
      if (got == 0) {
        if (partLen > 0 || tooLong) endLine(std::string_view(part, partLen));
        break;
      }
      at = buf.get();
      end = at + got;
    }
    // Bytes beyond the last line allowed: the table goes on past the bound.
    if (lines >= maxLines) {
      for (wanted& w : want)
        if (!w.found) w.pastBound = true;
      break;
    }
    const char* nl = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
    const char* stop = nl ? nl : end;
    size_t n = static_cast<size_t>(stop - at);
    if (partLen == 0 && !tooLong && nl) {
      endLine(std::string_view(at, n));  // the whole line is in this read
    } else {
      if (tooLong || n > sizeof part - partLen) {
        tooLong = true;
      } else {
        std::memcpy(part + partLen, at, n);
        partLen += n;
      }
      if (nl) endLine(std::string_view(part, partLen));
    }
    at = nl ? nl + 1 : end;
  }
  return std::nullopt;
}

std::optional<Error> scanFile(const char* path, std::vector<wanted>& want, size_t maxLines) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Wrap(path, FromErrno(errno));
  std::optional<Error> err = scanTable(fd, want, maxLines);
  ::close(fd);
  if (err) return Wrap(path, *err);
  return std::nullopt;
}

// What an unanswered query is told: not in the table, or the table could not be read.
void notFound(std::vector<wanted>& want, const std::optional<Error>& err, const std::string& where) {
  for (wanted& w : want) {
    if (w.found) continue;
    w.query->owner = failure(err ? *err : Error{"not in " + where, nullptr});
    w.query->pastBound = w.pastBound;
  }
}

}  // namespace

std::optional<Error> PeerEnds(int fd, TcpEnds* out) {
  sockaddr_storage local{}, remote{};
  socklen_t localLen = sizeof local, remoteLen = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) return Wrap("getsockname", FromErrno(errno));
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLen) != 0) return Wrap("getpeername", FromErrno(errno));
  TcpEnds e;
  e.family = local.ss_family;
  if (e.family != AF_INET && e.family != AF_INET6) return Error{"not an IP socket", nullptr};
  if (!readEnd(remote, e.family, e.src, &e.srcPort) || !readEnd(local, e.family, e.dst, &e.dstPort))
    return Error{"the two ends are of different families", nullptr};
  *out = e;
  return std::nullopt;
}

DiagAnswer OwnerByDiag(const TcpEnds& ends) { return diagOwner(ends); }

void OwnersInTable(int fd, std::vector<PeerQuery>& queries, size_t maxLines) {
  std::vector<wanted> want;
  for (PeerQuery& q : queries) want.push_back({q.ends, &q});
  notFound(want, scanTable(fd, want, maxLines), "the socket table");
}

void OwnersByTables(std::vector<PeerQuery>& queries, size_t maxLines) {
  std::vector<wanted> v4, v6;
  for (PeerQuery& q : queries) {
    if (q.ends.family == AF_INET)
      v4.push_back({q.ends, &q});
    else if (q.ends.family == AF_INET6)
      v6.push_back({q.ends, &q});
    else
      q.owner = failure("not an IP socket");
  }
  std::optional<Error> err4, err6;
  if (!v4.empty()) err4 = scanFile("/proc/net/tcp", v4, maxLines);
  for (const wanted& w : v4)
    if (!w.found) v6.push_back({mapped(w.ends), w.query, false, w.pastBound});
  if (!v6.empty()) err6 = scanFile("/proc/net/tcp6", v6, maxLines);
  if (err4 && err6) err6 = Error{err4->text + "; " + err6->text, nullptr};
  notFound(v6, err6 ? err6 : err4, "/proc/net/tcp or tcp6");
}

PeerProbe ProbePeerSource(int listener) {
  PeerProbe probe;
  probe.source = PeerSource::Tables;
  // A listener as the kernel lists it: its own address and port, and no other end.
  sockaddr_storage own{};
  socklen_t ownLen = sizeof own;
  TcpEnds ends;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&own), &ownLen) != 0) {
    probe.diagErr = probe.tablesErr = Wrap("getsockname", FromErrno(errno));
    return probe;
  }
  ends.family = own.ss_family;
  if ((ends.family != AF_INET && ends.family != AF_INET6) || !readEnd(own, ends.family, ends.src, &ends.srcPort)) {
    probe.diagErr = probe.tablesErr = Error{"not an IP socket", nullptr};
    return probe;
  }
  DiagAnswer diag = diagOwner(ends);
  if (diag.answered && !diag.owner.err) {
    probe.source = PeerSource::Diag;
    return probe;
  }
  probe.diagErr = diag.owner.err;
  std::vector<PeerQuery> self = {{ends, {}}};
  OwnersByTables(self);
  probe.tablesErr = self[0].owner.err;
  return probe;
}

}  // namespace sys
