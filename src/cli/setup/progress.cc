// The download progress writer and the download into a file.
#include "cli/setup/progress.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

#include "utils/sys/file.h"
#include "utils/sys/http.h"
#include "utils/sys/sha256.h"
#include "utils/sys/term.h"
#include "utils/sys/text.h"

namespace setup {
namespace {

// On a terminal the line is redrawn at most once per 150 ms, apart from the draw when the last
// byte arrives.
constexpr auto kRedrawInterval = std::chrono::milliseconds(150);
// Off a terminal, one line is printed for each of these percentages, once each.
constexpr int kMilestones[] = {0, 25, 50, 75, 100};
constexpr int kBarWidth = 24;
// A carriage return, then the ANSI erase-whole-line sequence.
constexpr const char* kEraseLine = "\r\x1b[2K";

// SHA-256 on a helper thread, so hashing overlaps the network and the disk. Chunks are copied into
// a fixed set of buffers; when all are in use the download waits, so memory stays bounded.
class backgroundDigest {
 public:
  // free_ starts with kBuffers empty strings. If no thread can be started, every Update hashes on
  // the caller's thread.
  backgroundDigest() : free_(kBuffers) {
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      inline_ = true;  // no thread to be had: hash on the download's own thread
    }
  }
  ~backgroundDigest() { stop(); }

  // The download's thread waits for a free buffer and copies the chunk outside the lock, so the
  // worker can hash meanwhile. full_ is FIFO, so chunks are hashed in arrival order.
  void Update(std::string_view chunk) {
    if (inline_) {
      sha_.Update(chunk);
      return;
    }
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !free_.empty(); });
    std::string buf = std::move(free_.back());
    free_.pop_back();
    lock.unlock();
    buf.assign(chunk);
    lock.lock();
    full_.push_back(std::move(buf));
    cv_.notify_all();
  }

  // stop joins the worker first, so every queued chunk is hashed before the digest is read.
  std::string HexDigest() {
    stop();
    return sha_.HexDigest();
  }

 private:
  static constexpr size_t kBuffers = 8;

  // The worker returns only when done_ is set and full_ is empty, so buffers queued before stop
  // are still hashed.
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return done_ || !full_.empty(); });
      if (full_.empty()) return;
      std::string buf = std::move(full_.front());
      full_.pop_front();
      lock.unlock();
      sha_.Update(buf);
      lock.lock();
      free_.push_back(std::move(buf));
      cv_.notify_all();
    }
  }

  // Called by HexDigest and again by the destructor. The second call finds nothing to join.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> free_;
  std::deque<std::string> full_;
  bool done_ = false;
  bool inline_ = false;
  sys::Sha256 sha_;
  std::thread worker_;
};

sys::Error tooLarge(const std::string& url, int64_t maxBytes) {
  return sys::Error{"download failed: " + url + " is larger than " + humanBytes(maxBytes), nullptr};
}

// With keep, a successful download also leaves there the file still open, at its first byte.
std::optional<sys::Error> download(const std::string& url, const std::string& destPath, backgroundDigest* digest,
                                   int64_t maxBytes, sys::File* keep) {
  std::optional<sys::Error> early;  // status or create failure: nothing to finish
  int64_t received = 0;
  sys::File file;
  std::unique_ptr<progressWriter> pw;
  sys::HttpHandlers handlers;
  handlers.onHead = [&](const sys::HttpHead& head) {
    // A refusal here returns false before any file is created, so a failed status leaves nothing
    // on disk.
    if (head.status < 200 || head.status > 299) {
      early = sys::Error{sys::Sprintf("download failed: HTTP %d", head.status), nullptr};
      return false;
    }
    // The announced size is checked up front. The running count in onBody also stops a host that
    // announces no size or sends more than it announced.
    if (head.contentLength > maxBytes) {
      early = tooLarge(url, maxBytes);
      return false;
    }
    sys::CreateResult created = sys::CreateNew(destPath, 0666);
    if (created.err) {
      early = created.err;
      return false;
    }
    file = std::move(created.file);
    pw = newProgressWriter(2, head.contentLength);
    return true;
  };
  handlers.onBody = [&](std::string_view chunk) -> std::optional<sys::Error> {
    received += static_cast<int64_t>(chunk.size());
    if (received > maxBytes) return tooLarge(url, maxBytes);
    pw->Write(chunk);  // the count runs slightly ahead of the disk
    if (digest) digest->Update(chunk);
    return file.Write(chunk);
  };
  sys::HttpResult r = sys::HttpGet(url, handlers);
  if (!r.responded) return r.err;
  if (early) return early;
  // From here the file exists. A copy error leaves what was written in place.
  std::optional<sys::Error> copyErr = r.err;
  sys::CreateResult reader;
  // The duplicate is taken before Close, so the kept descriptor outlives the one written through.
  if (!copyErr && keep) {
    reader = file.Dup();
    copyErr = reader.err;
  }
  std::optional<sys::Error> closeErr = file.Close();
  if (!copyErr && !closeErr && keep) {
    closeErr = reader.file.Rewind();
    *keep = std::move(reader.file);
  }
  // "Downloaded" is printed only when the copy, the duplicate, the close and the rewind all
  // succeeded.
  pw->Finish(!copyErr && !closeErr);
  return copyErr ? copyErr : closeErr;
}

}  // namespace

// Divides by the largest power of 1024 not above n. 1536 gives "1.5KB"; 5·1024³ runs the loop
// twice (exp 2) and gives "5.0GB". A negative n shows as "0B".
std::string humanBytes(int64_t n) {
  if (n < 0) n = 0;
  const int64_t unit = 1024;
  if (n < unit) return sys::Sprintf("%lldB", static_cast<long long>(n));
  int64_t div = unit;
  int exp = 0;
  for (int64_t m = n / unit; m >= unit; m /= unit) {
    div *= unit;
    ++exp;
  }
  return sys::Sprintf("%.1f%cB", static_cast<double>(n) / static_cast<double>(div), "KMGTPE"[exp]);
}

std::string renderProgressBarPlain(int percent, int width) {
  if (width < 4) width = 4;
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  // Width 24 at 3% gives 72/100 = 0 cells, raised to 1, so any progress shows. 100% always fills
  // the bar.
  int filled = percent * width / 100;
  if (percent > 0 && filled == 0) filled = 1;
  if (percent == 100) filled = width;
  std::string out = "[";
  for (int i = 0; i < filled; ++i) out += "\u2588";
  for (int i = filled; i < width; ++i) out += "\u2591";
  return out + "]";
}

std::unique_ptr<progressWriter> newProgressWriter(int w, int64_t total, progressClock clock) {
  auto pw = std::make_unique<progressWriter>();
  pw->w = w;
  pw->total = total;
  pw->tty = sys::IsTerminal(w);
  pw->clock = std::move(clock);
  pw->start = pw->clock.now();
  return pw;
}

// Rounds down, but 5 of 1000 bytes shows 1%, not 0%. 100% appears only once written reaches total.
int progressWriter::percent() const {
  if (total <= 0) return 0;
  int64_t p = written * 100 / total;
  if (p > 100) p = 100;
  if (written > 0 && p == 0) p = 1;
  if (written >= total) p = 100;
  return static_cast<int>(p);
}

std::string progressWriter::renderLine() const {
  double elapsed = std::chrono::duration<double>(clock.now() - start).count();
  double rate = elapsed > 0 ? static_cast<double>(written) / elapsed : 0;
  auto rateBytes = static_cast<int64_t>(rate);
  if (total > 0) {
    return sys::Sprintf("%s %3d%%  %s / %s  %s/s", renderProgressBarPlain(percent(), kBarWidth).c_str(), percent(),
                        humanBytes(written).c_str(), humanBytes(total).c_str(), humanBytes(rateBytes).c_str());
  }
  // The frame changes every 100 ms of wall time (nanoseconds / 10⁸), cycling through the 10
  // frames.
  const char* frame = spinnerFrames[static_cast<size_t>((clock.wallNanos() / 100000000) % 10)];
  return sys::Sprintf("%s Downloading\u2026  %s  %s/s", frame, humanBytes(written).c_str(), humanBytes(rateBytes).c_str());
}

size_t progressWriter::Write(std::string_view b) {
  std::lock_guard<std::mutex> lock(mu);
  written += static_cast<int64_t>(b.size());
  auto now = clock.now();
  if (tty) {
    if (lastPrint && now - *lastPrint < kRedrawInterval && written != total) return b.size();
    lastPrint = now;
    sys::WriteAll(w, kEraseLine + renderLine());
    return b.size();
  }
  int p = percent();
  for (int m : kMilestones) {
    // One chunk that jumps from 0% to 60% prints three lines (0, 25, 50) at once. With no
    // announced size only the 0 line is printed.
    if (p >= m && milestones.insert(m).second) sys::WriteAll(w, renderLine() + "\n");
  }
  return b.size();
}

void progressWriter::Finish(bool ok) {
  std::lock_guard<std::mutex> lock(mu);
  std::string out = tty ? kEraseLine : "";
  if (ok) out += "Downloaded " + humanBytes(written) + "\n";
  if (!out.empty()) sys::WriteAll(w, out);
}

std::optional<sys::Error> DownloadFile(const std::string& url, const std::string& destPath) {
  return download(url, destPath, nullptr, kMaxDownloadBytes, nullptr);
}

std::optional<sys::Error> downloadFileLimited(const std::string& url, const std::string& destPath, int64_t maxBytes) {
  return download(url, destPath, nullptr, maxBytes, nullptr);
}

checkedDownload downloadFileSHA256(const std::string& url, const std::string& destPath) {
  backgroundDigest digest;
  checkedDownload r;
  r.err = download(url, destPath, &digest, kMaxDownloadBytes, &r.file);
  // The digest is read only on success. On failure the destructor stops and joins the worker.
  if (!r.err) r.sha256 = digest.HexDigest();
  return r;
}

}  // namespace setup
