// The one way the process ends once threads may be running.
#pragma once

namespace sys {

// Removes the held folders (see HoldFolder), flushes standard output and error, then ends the
// process at once with the status. No static destructor runs, so threads still alive (an event
// stream, an install worker) never see torn-down globals.
[[noreturn]] void ExitProcess(int status);

}  // namespace sys
