// A child process that has become another user, for tests of what that user can reach.
#include "asuser.h"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace testsupport {

// Only root can switch to another uid, so any other euid sets cannot_ without forking; pid_ stays
// -1 and Wait then returns -1.
AsUser::AsUser(uid_t uid, const std::function<int(int ctl)>& body) {
  if (::geteuid() != 0) {
    cannot_ = "the test runs as uid " + std::to_string(::geteuid()) + ", not root: it cannot change to uid " +
              std::to_string(uid);
    return;
  }
  int pair[2];
  // SOCK_CLOEXEC keeps both ends out of any program that is exec'd later, so a hangup on ctl
  // tracks this child alone.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    cannot_ = std::string("socketpair: ") + std::strerror(errno);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(pair[0]);
    gid_t gid = static_cast<gid_t>(uid);
    // Groups, then gid, then uid: once setuid succeeds the child can no longer change the other
    // two; the getuid and geteuid checks confirm that the switch took effect.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 || ::getuid() != uid ||
        ::geteuid() != uid) {
      WriteLine(pair[1], "cannot change to uid " + std::to_string(uid) + ": " + std::strerror(errno));
      ::_exit(77);
    }
    WriteLine(pair[1], "ok");
    ::_exit(body(pair[1]));
  }
  ::close(pair[1]);
  ctl_ = pair[0];
  if (pid_ < 0) {
    cannot_ = std::string("fork: ") + std::strerror(errno);
    return;
  }
  // Silence for 60 s gets the child killed at once by Wait(0); a failure line is followed by the
  // child's own exit, so a full Wait reaps it.
  std::optional<std::string> word = ReadLine(ctl_);
  if (!word) {
    cannot_ = "no word from the child within 60 s";
    Wait(0);
  } else if (*word != "ok") {
    cannot_ = *word;
    Wait();
  }
}

AsUser::~AsUser() {
  if (pid_ > 0) Wait(0);
  if (ctl_ >= 0) ::close(ctl_);
}

// waitpid never blocks here; between calls, ctl is watched for a hangup for at most 20 ms, so an
// exit is noticed quickly without busy looping. Wait(0) kills a child that is still running on the
// first pass.
int AsUser::Wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  pid_t got;
  // The child's end of ctl closes when it ends (its own children close theirs at exec).
  while ((got = ::waitpid(pid_, &status, WNOHANG)) == 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    struct pollfd p = {ctl_, POLLRDHUP, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 20))) > 0 && (p.revents & (POLLHUP | POLLRDHUP))) {
      // The child is ending: the wait is short.
      got = ::waitpid(pid_, &status, 0);
      break;
    }
  }
  // pid_ is cleared on every path, so a second Wait or the destructor does nothing more.
  pid_ = -1;
  if (got < 0) return -1;
  // A death by signal maps above 128; for example, SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool WriteLine(int fd, const std::string& line) {
  std::string data = line + "\n";
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The deadline covers the whole line. Bytes are read one at a time so nothing past the newline is
// taken from the socket.
std::optional<std::string> ReadLine(int fd, int timeoutMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string line;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    struct pollfd p = {fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace testsupport
