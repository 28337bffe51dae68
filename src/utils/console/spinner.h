// The status-line spinner on standard output.
#pragma once

#include <memory>
#include <string>

namespace console {

class Spinner;

// Starts a spinner; on a terminal it animates on its own thread until Stop.
std::shared_ptr<Spinner> StartSpin(const std::string& message);

class Spinner {
 public:
  // Ends the animation and erases the line; only the first call does anything.
  void Stop();
  ~Spinner();
  // (members are the implementer's)
};

}  // namespace console
