// Tests of the download progress writer and of DownloadFile against a loopback server.
#include "cli/setup/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include "fixture_server.h"
#include "redirect.h"
#include "support.h"
#include "utils/sys/fs.h"
#include "utils/sys/sha256.h"

namespace {

using namespace std::chrono_literals;
using setup::progressClock;
using testsupport::FixtureServer;
using Clock = std::chrono::steady_clock;

// A clock the test moves by hand.
struct manualClock {
  // Starts an hour past the clock's epoch; the tests only ever move it forward, and wall stays at
  // zero unless a test sets it.
  Clock::time_point t = Clock::time_point(std::chrono::hours(1));
  int64_t wall = 0;
  // The callbacks capture this, so the writer sees each later change to t and wall, and the
  // manualClock must outlive any writer given this clock.
  progressClock get() {
    progressClock c;
    c.now = [this] { return t; };
    c.wallNanos = [this] { return wall; };
    return c;
  }
};

// If pipe fails, both ends stay -1.
struct pipeFds {
  int r = -1, w = -1;
  pipeFds() {
    int fds[2];
    if (::pipe(fds) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~pipeFds() {
    ::close(r);
    if (w >= 0) ::close(w);
  }
  // Closing the write end first makes read return 0 once the buffer is empty; otherwise the loop
  // would block forever. Everything written must fit in the pipe's buffer, because the writer and
  // this reader run on one thread.
  std::string drain() {
    ::close(w);
    // Marks the end closed so the destructor does not close it twice.
    w = -1;
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(r, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

// A pseudo-terminal in raw mode: the writer draws on the slave, the test reads the master.
struct pty {
  int master = -1, slave = -1;
  // Raw mode keeps the line discipline from turning "\n" into "\r\n", so the master reads exactly
  // the bytes the writer sent and the tests can count "\r\x1b[2K" and find the single final "\n".
  pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(master);
    ::unlockpt(master);
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    termios t;
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
  }
  ~pty() {
    ::close(slave);
    ::close(master);
  }
  // Reads until the text holds marker (or 10 s pass).
  std::string readUntil(const std::string& marker) {
    std::string out;
    char buf[4096];
    while (out.find(marker) == std::string::npos) {
      pollfd p{master, POLLIN, 0};
      // Each wait is capped at 10 s; on timeout or error, the partial text is returned so a
      // missing marker fails an expectation instead of hanging.
      if (::poll(&p, 1, 10000) <= 0) break;
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

// Splits on '\n' with no empty last element: "a\nb\n" and "a\nb" both give {"a", "b"}.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) out.push_back(s.substr(start, nl - start));
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

size_t count(const std::string& s, const std::string& part) {
  size_t n = 0;
  // The search resumes one past each match, so overlapping matches count: "aaa" holds "aa" twice.
  for (size_t pos = s.find(part); pos != std::string::npos; pos = s.find(part, pos + 1)) ++n;
  return n;
}

// Builds the expected bar: filled full blocks, then light-shade cells up to width, inside
// brackets; bar(12) is 12 of each.
std::string bar(int filled, int width = 24) {
  std::string out = "[";
  for (int i = 0; i < width; ++i) out += i < filled ? "\u2588" : "\u2591";
  return out + "]";
}

TEST(HumanBytes, Table) {
  struct {
    int64_t n;
    const char* want;
  } cases[] = {{-5, "0B"},        {0, "0B"},         {1023, "1023B"},           {1024, "1.0KB"},
               {1536, "1.5KB"},   {1048575, "1024.0KB"}, {1048576, "1.0MB"}, {int64_t{5} << 30, "5.0GB"},
               {int64_t{1} << 40, "1.0TB"}, {int64_t{1} << 50, "1.0PB"}, {int64_t{1} << 60, "1.0EB"}};
  // Negative sizes show 0B. Below 1024 the value is whole bytes; above, one decimal. 1048575 stays
  // "1024.0KB" because the unit is chosen before rounding.
  for (const auto& c : cases) EXPECT_EQ(setup::humanBytes(c.n), c.want) << c.n;
}

// Filled cells are percent*width/100 rounded down: 8% of 24 is 1.92, giving 1; 99% gives 23.76,
// giving 23. Any nonzero percent fills at least one cell, since 1% gives 0.24 yet shows 1. Percent
// is clamped to 0..100, and widths below 4 become 4.
TEST(RenderProgressBarPlain, Table) {
  struct {
    int percent, width, filled, cells;
  } cases[] = {{0, 24, 0, 24},  {1, 24, 1, 24},   {8, 24, 1, 24},   {9, 24, 2, 24},   {50, 24, 12, 24},
               {99, 24, 23, 24}, {100, 24, 24, 24}, {150, 24, 24, 24}, {-3, 24, 0, 24},  {50, 2, 2, 4},
               {1, 0, 1, 4},    {100, 3, 4, 4}};
  for (const auto& c : cases) {
    EXPECT_EQ(setup::renderProgressBarPlain(c.percent, c.width), bar(c.filled, c.cells))
        << c.percent << "% of " << c.width;
  }
}

// A total of zero or less gives 0. Otherwise the percent is written*100/total rounded down, at
// least 1 once a byte is written (9/1000 shows 1), 99 until the total is reached (99999/100000),
// and capped at 100.
TEST(ProgressWriter, PercentRules) {
  struct {
    int64_t total, written;
    int want;
  } cases[] = {{-1, 500, 0}, {0, 500, 0}, {1000, 0, 0}, {1000, 1, 1}, {1000, 9, 1},
               {1000, 999, 99}, {1000, 1000, 100}, {1000, 5000, 100}, {100000, 99999, 99}};
  for (const auto& c : cases) {
    setup::progressWriter pw;
    pw.total = c.total;
    pw.written = c.written;
    EXPECT_EQ(pw.percent(), c.want) << c.written << "/" << c.total;
  }
}

TEST(ProgressWriter, RenderLineFormats) {
  manualClock clk;
  clk.wall = 1234567890LL * 1000000000LL + 300000000LL;  // frame index 3
  // Fd -1 is used only to build lines; nothing here is written out.
  auto pw = setup::newProgressWriter(-1, 1000, clk.get());
  pw->written = 500;
  // The rate is bytes over time since the writer was made: 500B over 2 s is 250B/s.
  EXPECT_EQ(pw->renderLine(), bar(12) + "  50%  500B / 1000B  0B/s") << "no time has passed: rate 0";
  clk.t += 2s;
  EXPECT_EQ(pw->renderLine(), bar(12) + "  50%  500B / 1000B  250B/s");

  // Created 2 s into the clock; 3 s later, 3000 bytes give 1000B/s and show as 2.9KB, since
  // 3000/1024 is about 2.93.
  auto unknown = setup::newProgressWriter(-1, -1, clk.get());
  unknown->written = 3000;
  clk.t += 3s;
  EXPECT_EQ(unknown->renderLine(), "\u2838 Downloading\u2026  2.9KB  1000B/s");
  // Adding 100 ms of wall time moves the spinner from the glyph at index 3 to the next one.
  clk.wall += 100000000LL;  // the frame follows the wall clock, not the number of draws
  EXPECT_EQ(unknown->renderLine(), "\u283C Downloading\u2026  2.9KB  1000B/s");
}

// One write crosses the 0, 25, 50, 75 and 100 milestones at once, so five identical full lines are
// printed. Finish(true) adds the summary. The rate is 2048B over 1 s.
TEST(ProgressWriter, FirstChunkCompletingPrintsFiveFullLinesOnAPipe) {
  pipeFds p;
  manualClock clk;
  auto pw = setup::newProgressWriter(p.w, 2048, clk.get());
  EXPECT_FALSE(pw->tty);
  clk.t += 1s;
  EXPECT_EQ(pw->Write(std::string(2048, 'x')), 2048u);
  pw->Finish(true);
  std::string want = bar(24) + " 100%  2.0KB / 2.0KB  2.0KB/s";
  EXPECT_EQ(lines(p.drain()), (std::vector<std::string>{want, want, want, want, want, "Downloaded 2.0KB"}));
}

// The percent field is right-aligned, so 1% follows three spaces and 80% follows two.
TEST(ProgressWriter, MilestonesOnAPipe) {
  pipeFds p;
  manualClock clk;
  auto pw = setup::newProgressWriter(p.w, 1000, clk.get());
  pw->Write(std::string(3, 'x'));    // 1%: the 0 milestone, showing 1
  pw->Write(std::string(200, 'x'));  // 20%: nothing
  pw->Write(std::string(600, 'x'));  // 80%: 25, 50 and 75 at once
  pw->Write(std::string(100, 'x'));  // 90%: nothing
  pw->Finish(false);                 // a failure prints no final line
  auto got = lines(p.drain());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].substr(0, bar(1).size() + 5), bar(1) + "   1%");
  for (int i = 1; i < 4; ++i) EXPECT_NE(got[i].find("  80%  803B / 1000B"), std::string::npos) << got[i];
}

// With no clock passed, the writer uses its own. 50 writes of 100000 bytes total 5000000, shown as
// 4.8MB; the one progress line comes from the first write, at 100000/1024, about 97.7KB.
TEST(ProgressWriter, UnannouncedSizePrintsOneLineOnAPipe) {
  pipeFds p;
  auto pw = setup::newProgressWriter(p.w, -1);
  for (int i = 0; i < 50; ++i) pw->Write(std::string(100000, 'x'));
  pw->Finish(true);
  auto got = lines(p.drain());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find(" Downloading\u2026  97.7KB  "), std::string::npos) << got[0];
  EXPECT_EQ(got[1], "Downloaded 4.8MB");
}

// Draws happen at 0 ms, 160 ms and 170 ms (on completion). Each draw starts with "\r\x1b[2K", and
// Finish erases once more before the summary.
TEST(ProgressWriter, TerminalRedrawsAtMostEvery150ms) {
  pty term;
  manualClock clk;
  auto pw = setup::newProgressWriter(term.slave, 1000, clk.get());
  ASSERT_TRUE(pw->tty);
  pw->Write(std::string(100, 'x'));  // first write always draws
  clk.t += 100ms;
  pw->Write(std::string(100, 'x'));  // too soon
  clk.t += 60ms;
  pw->Write(std::string(100, 'x'));  // 160 ms after the last draw
  clk.t += 10ms;
  pw->Write(std::string(700, 'x'));  // completes the download: always drawn
  pw->Finish(true);
  std::string out = term.readUntil("Downloaded 1000B\n");
  EXPECT_EQ(count(out, "\r\x1b[2K"), 4u) << "three draws and the final erase";
  EXPECT_NE(out.find("  10%  100B / 1000B"), std::string::npos);
  EXPECT_EQ(out.find("  20%  200B / 1000B"), std::string::npos);
  EXPECT_NE(out.find("  30%  300B / 1000B"), std::string::npos);
  EXPECT_NE(out.find(" 100%  1000B / 1000B"), std::string::npos);
  const std::string tail = "\r\x1b[2KDownloaded 1000B\n";
  ASSERT_GT(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "the progress line has no line end";
}

// The expected text shows the failed Finish writing only its erase, followed directly by the
// second Finish's erase and summary.
TEST(ProgressWriter, TerminalFailureOnlyErases) {
  pty term;
  auto pw = setup::newProgressWriter(term.slave, 1000);
  pw->Write(std::string(10, 'x'));
  pw->Finish(false);
  pw->Finish(true);  // a marker to read up to
  std::string out = term.readUntil("Downloaded");
  EXPECT_NE(out.find("\r\x1b[2K\r\x1b[2KDownloaded 10B"), std::string::npos) << out;
}

// DownloadFile writes its progress on standard error: the tests capture it.
struct download {
  // Empty when the download succeeded.
  std::optional<sys::Error> err;
  std::string progress;
};

download fetch(const std::string& url, const std::string& dest) {
  testsupport::CaptureFd capture(2);
  download d;
  d.err = setup::DownloadFile(url, dest);
  // Stopped only after DownloadFile returns, so its final line is captured too.
  d.progress = capture.Stop();
  return d;
}

// 3 MiB with an announced length: five milestone lines plus the summary, the 100% line being the
// fifth.
TEST(DownloadFile, AnnouncedSizeWritesTheFileAndPrintsMilestones) {
  FixtureServer srv;
  testsupport::TempDir dir;
  std::string body(3 << 20, 'x');
  srv.Generated("/pkg", 3 << 20);
  download d = fetch(srv.url() + "/pkg", dir.file("pkg"));
  ASSERT_FALSE(d.err) << d.err->text;
  EXPECT_EQ(testsupport::ReadFile(dir.file("pkg")), body);
  auto got = lines(d.progress);
  ASSERT_EQ(got.size(), 6u) << d.progress;
  EXPECT_NE(got[4].find(" 100%  3.0MB / 3.0MB"), std::string::npos) << got[4];
  EXPECT_EQ(got[5], "Downloaded 3.0MB");
}

// Not announced: a chunked reply behind redirects, and one that also claims a Content-Length,
// which HTTP says to ignore (no false "1%").
TEST(DownloadFile, UnannouncedSizeFollowsRedirectsAndPrintsOneLine) {
  FixtureServer srv;
  testsupport::TempDir dir;
  // false leaves the length unannounced. The redirect chain /hop1 -> /hop2 -> /chunked uses both
  // 302 and 307.
  srv.Generated("/chunked", 2 << 20, false);
  srv.Redirect("/hop1", 302, "/hop2");
  srv.Redirect("/hop2", 307, "/chunked");
  // If the claimed 999424 were believed, 4096 bytes would be 0.41%, which the at-least-1 rule
  // would show as "1%".
  srv.ChunkedClaiming("/claiming", 4096, 999424);
  struct {
    const char* path;
    size_t size;
    const char* shown;
  } cases[] = {{"/hop1", size_t{2} << 20, "2.0MB"}, {"/claiming", 4096, "4.0KB"}};
  for (const auto& c : cases) {
    // path + 1 skips the leading slash, giving "outhop1" and "outclaiming".
    std::string dest = dir.file(std::string("out") + (c.path + 1));
    download d = fetch(srv.url() + c.path, dest);
    ASSERT_FALSE(d.err) << d.err->text;
    EXPECT_EQ(testsupport::ReadFile(dest).size(), c.size);
    auto got = lines(d.progress);
    ASSERT_EQ(got.size(), 2u) << d.progress;
    EXPECT_NE(got[0].find(" Downloading\u2026  "), std::string::npos) << got[0];
    EXPECT_EQ(got[1], std::string("Downloaded ") + c.shown);
  }
}

// A host that sends bytes forever is cut off at the limit, announced or not.
TEST(DownloadFile, StopsPastTheSizeLimit) {
  FixtureServer srv;
  testsupport::TempDir dir;
  srv.Stream("/endless", "", 'x', int64_t{1} << 30);  // the server gives up by itself after 1 GiB
  srv.Generated("/announced", 8 << 20);
  // 1 MiB, which humanBytes renders as "1.0MB" in the expected error.
  const int64_t limit = 1 << 20;
  for (const char* path : {"/endless", "/announced"}) {
    std::string dest = dir.file(std::string("out") + (path + 1));
    // Swallows progress output; its text is not checked.
    testsupport::CaptureFd quiet(2);
    std::optional<sys::Error> err = setup::downloadFileLimited(srv.url() + path, dest, limit);
    quiet.Stop();
    ASSERT_TRUE(err) << path;
    EXPECT_EQ(err->text, "download failed: " + srv.url() + path + " is larger than 1.0MB");
    EXPECT_LE(sys::Exists(dest) ? testsupport::ReadFile(dest).size() : 0, size_t{1} << 20);
  }
  EXPECT_FALSE(sys::Exists(dir.file("outannounced"))) << "an announced size past the limit creates nothing";
  // A loose bound: reading stops soon after the limit, well before the server's 1 GiB.
  EXPECT_LT(srv.Sent("/endless"), int64_t{256} << 20);
  // Pins the constant at 4 GiB.
  EXPECT_EQ(setup::kMaxDownloadBytes, int64_t{4} << 30);
}

TEST(DownloadFile, StatusesOutside2xxCreateNothing) {
  FixtureServer srv;
  testsupport::TempDir dir;
  // 304 is treated as failure like any other non-2xx status. The same destination is reused, since
  // a failure leaves nothing there.
  for (int status : {304, 404, 500}) {
    srv.Body("/s", status, "no");
    download d = fetch(srv.url() + "/s", dir.file("out"));
    ASSERT_TRUE(d.err) << status;
    EXPECT_EQ(d.err->text, "download failed: HTTP " + std::to_string(status));
    EXPECT_FALSE(sys::Exists(dir.file("out")));
    EXPECT_EQ(d.progress, "");
  }
}

TEST(DownloadFile, EmptyBodyWith204Succeeds) {
  FixtureServer srv;
  testsupport::TempDir dir;
  // An empty 204 still creates an empty file and prints only the summary.
  srv.Body("/none", 204, "");
  download d = fetch(srv.url() + "/none", dir.file("out"));
  ASSERT_FALSE(d.err) << d.err->text;
  EXPECT_TRUE(sys::Exists(dir.file("out")));
  EXPECT_EQ(d.progress, "Downloaded 0B\n");
}

TEST(DownloadFile, EarlyCloseLeavesThePartialFile) {
  FixtureServer srv;
  testsupport::TempDir dir;
  // The file stays in place with fewer than 8 MiB, and no summary line is printed.
  srv.EarlyClose("/short", 8 << 20, 2 << 20);
  download d = fetch(srv.url() + "/short", dir.file("out"));
  ASSERT_TRUE(d.err);
  EXPECT_TRUE(sys::Exists(dir.file("out")));
  EXPECT_LT(testsupport::ReadFile(dir.file("out")).size(), size_t{8} << 20);
  EXPECT_EQ(d.progress.find("Downloaded"), std::string::npos) << d.progress;
}

// Whatever is at the destination already, a file or a link planted there, is never written through.
TEST(DownloadFile, ExistingEntryIsNeverWrittenThrough) {
  FixtureServer srv;
  testsupport::TempDir dir;
  srv.Body("/small", 200, "new");
  testsupport::WriteFile(dir.file("file"), "mine");
  testsupport::WriteFile(dir.file("victim"), "precious");
  // A link to an existing file and a dangling link; the dangling one must count as existing, and
  // its target must not be created.
  ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("nothing").c_str(), dir.file("dangling").c_str()), 0);
  for (const char* name : {"file", "link", "dangling"}) {
    download d = fetch(srv.url() + "/small", dir.file(name));
    ASSERT_TRUE(d.err) << name;
    // Errors read "open <path>: <message>" with a lowercase message.
    EXPECT_EQ(d.err->text, "open " + dir.file(name) + ": file exists");
    EXPECT_EQ(d.progress, "");
  }
  EXPECT_EQ(testsupport::ReadFile(dir.file("file")), "mine");
  EXPECT_EQ(testsupport::ReadFile(dir.file("victim")), "precious");
  EXPECT_FALSE(sys::Exists(dir.file("nothing")));
}

TEST(DownloadFile, UncreatableDestinationGivesTheFileSystemError) {
  FixtureServer srv;
  testsupport::TempDir dir;
  srv.Body("/small", 200, "new");
  // The parents do not exist, so the open fails with the system's message.
  std::string dest = dir.file("no/such/folder/out");
  download d = fetch(srv.url() + "/small", dest);
  ASSERT_TRUE(d.err);
  EXPECT_EQ(d.err->text, "open " + dest + ": no such file or directory");
  EXPECT_EQ(d.progress, "");
}

TEST(DownloadFile, NoResponseCreatesNothing) {
  testsupport::TempDir dir;
  FixtureServer* gone = new FixtureServer;
  std::string url = gone->url() + "/x";
  // Nothing listens on the port any more, so the request gets no response.
  delete gone;
  download d = fetch(url, dir.file("out"));
  ASSERT_TRUE(d.err);
  // rfind at position 0 tests a prefix: the text must begin with 'Get "'.
  EXPECT_EQ(d.err->text.rfind("Get \"", 0), 0u) << d.err->text;
  EXPECT_FALSE(sys::Exists(dir.file("out")));
  EXPECT_EQ(d.progress, "");
}

TEST(DownloadFile, ChecksumIsComputedWhileStreaming) {
  FixtureServer srv;
  testsupport::TempDir dir;
  srv.Body("/abc", 200, "abc");
  testsupport::CaptureFd quiet(2);
  // The digest comes from the same pass that writes the file, as lowercase hex.
  setup::checkedDownload d = setup::downloadFileSHA256(srv.url() + "/abc", dir.file("abc"));
  ASSERT_FALSE(d.err);
  EXPECT_EQ(d.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
