// POSIX end of the process: remove the held folders, flush the streams, then _exit.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "utils/sys/exit.h"
#include "utils/sys/held_folders.h"

namespace sys {

void ExitProcess(int status) {
  RemoveHeldFolders();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace sys
