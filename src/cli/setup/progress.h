// Downloads with a progress line on standard error, redrawn on a terminal, milestones elsewhere.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "utils/sys/error.h"
#include "utils/sys/file.h"

namespace setup {

inline constexpr std::array<const char*, 10> spinnerFrames = {
    "\u280B", "\u2819", "\u2839", "\u2838", "\u283C", "\u2834", "\u2826", "\u2827", "\u2807", "\u280F"};

// Byte size for people: "%dB" below 1024, else one decimal and K, M, G, T, P or E (base 1024).
std::string humanBytes(int64_t n);

// "[" + filled "█" cells + empty "░" cells + "]".
std::string renderProgressBarPlain(int percent, int width);

// Where the progress line takes its time from; tests replace both.
struct progressClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Wall-clock nanoseconds since the Unix epoch: picks the frame of an unannounced-size line.
  std::function<int64_t()> wallNanos = [] {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  };
};

// Counts the bytes of one download and draws its progress on w.
struct progressWriter {
  int w = 2;           // descriptor the progress goes to
  int64_t total = -1;  // announced size, -1 when none
  int64_t written = 0;
  std::chrono::steady_clock::time_point start;
  std::optional<std::chrono::steady_clock::time_point> lastPrint;  // last redraw on a terminal
  std::set<int> milestones;                                         // printed when not on a terminal
  bool tty = false;
  std::mutex mu;
  progressClock clock;

  // Counts b and draws as the rules allow; always takes all of b.
  size_t Write(std::string_view b);
  // Erases the line on a terminal and, when ok, prints "Downloaded <size>".
  void Finish(bool ok);
  std::string renderLine() const;
  int percent() const;
};

std::unique_ptr<progressWriter> newProgressWriter(int w, int64_t total, progressClock clock = {});

// Largest body a download takes: far above any installer published, low enough that a host
// sending bytes forever cannot fill the disk.
inline constexpr int64_t kMaxDownloadBytes = int64_t{4} << 30;

// Fetches url into destPath with the progress on standard error. The destination is created only
// once a 2xx status is in, and never over an existing entry; after a failed copy what was written
// stays. A body larger than kMaxDownloadBytes fails the download.
std::optional<sys::Error> DownloadFile(const std::string& url, const std::string& destPath);
// The same with another size limit.
std::optional<sys::Error> downloadFileLimited(const std::string& url, const std::string& destPath, int64_t maxBytes);

// DownloadFile that also gives the SHA-256 (lower-case hex) of the bytes it wrote, and the file
// still open at its first byte: what is checked is read back from it, not from the path.
struct checkedDownload {
  std::optional<sys::Error> err;
  std::string sha256;
  sys::File file;
};
checkedDownload downloadFileSHA256(const std::string& url, const std::string& destPath);

}  // namespace setup
