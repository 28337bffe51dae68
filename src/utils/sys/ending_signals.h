// Signals that end the process: the terminal and the held folders are seen to before the end.
#pragma once

namespace sys {

// Hooks every signal whose default action ends the process (SIGINT, SIGTERM, SIGHUP, SIGPIPE,
// SIGABRT, real-time signals...) and that has that default action now: signals that are ignored
// (SIGHUP under nohup) or have a handler of their own are left alone. On such a signal the
// terminal's restore runs, then the held folders are removed (RemoveHeldFolders), then the
// signal takes its default action, so the exit status is what it would have been. Idempotent.
void HookEndingSignals();

// The restore of a terminal's saved mode, run first by the hook; nullptr for none. It must be
// async-signal-safe; it runs with every signal blocked.
void SetTerminalRestore(void (*restore)());

}  // namespace sys
