// POSIX end of the process: flush the streams, then _exit.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "utils/sys/exit.h"

namespace sys {

void ExitProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace sys
