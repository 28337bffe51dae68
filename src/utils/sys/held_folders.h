// Folders the process works in, removed when it ends early: through ExitProcess or a signal.
#pragma once

#include <string>

namespace sys {

// Registers a folder to remove, with everything in it, if the process ends while it is held:
// through ExitProcess, or a signal whose default action ends the process (see
// HookEndingSignals, which this installs). Gives its slot, or -1 when every slot is taken; the
// folder is then removed by its holder only.
int HoldFolder(const std::string& path);

// While a folder is lent, programs the holder started work inside it, and an early end leaves it
// to them. When the process is ending and the folder is being removed already, LendFolder does
// not return: the process ends in a moment and nothing may start in a half-removed folder.
void LendFolder(int slot);
void ReturnFolder(int slot);

// Forgets the folder; its holder has removed it.
void ReleaseFolder(int slot);

// Removes every held folder that is not lent, without following links or entering another file
// system. Async-signal-safe: for ExitProcess and the handler of the ending signals.
void RemoveHeldFolders();

}  // namespace sys
