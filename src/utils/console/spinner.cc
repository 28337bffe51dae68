// The status-line spinner: a Braille frame and a message redrawn every 80 ms on a terminal.
#include "utils/console/spinner.h"

#include <chrono>
#include <system_error>

#include "utils/sys/term.h"
#include "utils/sys/text.h"
#include "utils/sys/utf8.h"

namespace console {
namespace {

constexpr std::chrono::milliseconds kTick{80};
constexpr int kDefaultWidth = 80;
constexpr size_t kMinMsg = 8;
constexpr std::string_view kEraseLine = "\r\x1b[2K";

}  // namespace

const char* const spinnerFrames[10] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

std::string truncateRunes(std::string_view s, size_t max) {
  if (sys::RuneCount(s) <= max) return std::string(s);
  size_t end = 0;
  for (size_t kept = 0; kept + 1 < max && end < s.size(); ++kept) end += sys::RuneLen(s, end);
  return std::string(s.substr(0, end)) + "…";
}

std::shared_ptr<Spinner> StartSpin(const std::string& message) {
  bool tty = sys::IsTerminal(1);
  int width = kDefaultWidth;
  if (tty) {
    sys::ColumnsResult c = sys::Columns(1);
    if (!c.err && c.columns > 0) width = c.columns;
  }
  std::shared_ptr<Spinner> s(new Spinner(sys::TrimSpace(message), tty, width));
  if (tty) {
    try {
      s->thread_ = std::thread([p = s.get()] { p->loop(); });
    } catch (const std::system_error&) {
      // No thread to be had: the spinner stays silent rather than fail the install.
    }
  }
  return s;
}

Spinner::Spinner(std::string msg, bool tty, int width) : msg_(std::move(msg)), tty_(tty), width_(width) {}

Spinner::~Spinner() { Stop(); }

void Spinner::loop() {
  auto next = std::chrono::steady_clock::now() + kTick;
  size_t frame = 0;
  paint(frame);
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (stopCv_.wait_until(lock, next, [this] { return stopRequested_; })) return;
    }
    // Ticks missed while busy are dropped, so frames never come faster than the tick.
    auto now = std::chrono::steady_clock::now();
    next += kTick;
    while (next <= now) next += kTick;
    frame = (frame + 1) % 10;
    paint(frame);
  }
}

void Spinner::paint(size_t frame) {
  std::string msg;
  int width;
  {
    std::lock_guard lock(mu_);
    msg = msg_;
    width = width_;
  }
  std::string prefix = std::string(spinnerFrames[frame]) + " ";
  long room = static_cast<long>(width) - static_cast<long>(sys::RuneCount(prefix));
  size_t maxMsg = room < static_cast<long>(kMinMsg) ? kMinMsg : static_cast<size_t>(room);
  std::string line(kEraseLine);
  line += prefix + truncateRunes(msg, maxMsg);
  sys::WriteAll(1, line);
}

void Spinner::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    if (!tty_) return;
    stopRequested_ = true;
  }
  stopCv_.notify_all();
  if (!thread_.joinable()) return;
  thread_.join();
  // Only now: the thread has ended, so no frame can follow the erase.
  sys::WriteAll(1, kEraseLine);
}

}  // namespace console
