// POSIX implementation of terminal control.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "utils/sys/term.h"

namespace sys {

// isatty returns 1 only for a terminal, so 0 and any failure both give false.
bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

struct termios RawFrom(const struct termios& saved) {
  struct termios raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // CSIZE is cleared before CS8 is set so that no bits of the old character size survive.
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  // VMIN 1 with VTIME 0 makes read(2) block until at least one byte arrives, with no timer.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return raw;
}

ColumnsResult Columns(int fd) {
  struct winsize ws {};
  // errno is read at once, before any other call can change it; the columns field stays 0.
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return ColumnsResult{0, FromErrno(errno)};
  // A terminal that reports no size gives 0 here with no error.
  return ColumnsResult{ws.ws_col, std::nullopt};
}

std::optional<Error> WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrno(errno);
    }
    // A short write advances s by n bytes and the loop writes the rest; EINTR retries with nothing
    // lost.
    s.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

}  // namespace sys
