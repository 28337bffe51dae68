// The status-line spinner on standard output.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace console {

class Spinner;

// Starts a spinner; on a terminal it animates on its own thread until Stop.
std::shared_ptr<Spinner> StartSpin(const std::string& message);

// The ten Braille frames, in turning order.
extern const char* const spinnerFrames[10];

// The first max code points of s, or its first max - 1 and "…" when it is longer.
std::string truncateRunes(std::string_view s, size_t max);

class Spinner {
 public:
  // Ends the animation and erases the line; only the first call does anything.
  void Stop();
  // Stops a spinner nobody stopped, so its thread never outlives it.
  ~Spinner();

  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

 private:
  friend std::shared_ptr<Spinner> StartSpin(const std::string& message);
  Spinner(std::string msg, bool tty, int width);
  void loop();
  void paint(size_t frame);

  std::mutex mu_;
  std::condition_variable stopCv_;
  std::string msg_;        // trimmed at start, never changed
  bool stopRequested_ = false;  // the stop signal, guarded by mu_
  bool stopped_ = false;        // set by the first Stop
  const bool tty_;
  const int width_;
  std::thread thread_;     // joined by the first Stop: that is the wait for its end
};

}  // namespace console
