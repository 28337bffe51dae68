// Pipeline records, status collection and the fatal exit.
#include "installer/pipeline.h"

#include <unistd.h>

#include <cstdlib>

#include "utils/sys/term.h"

namespace installer {

void die(const sys::Error& err) {
  sys::WriteAll(STDERR_FILENO, "Error: " + err.text + "\n");
  std::exit(1);
}

}  // namespace installer
