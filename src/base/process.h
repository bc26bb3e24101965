// base/process.h: starting a program without waiting for it.
//
// Linux: the program is double-forked so that no zombie is left (base/linux/process.cpp).
// Windows: CreateProcessW with the arguments quoted for the C runtime's parser, no console
// window, handles closed at once (base/win/process.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::process {

// argv[0] is the program, looked up on the search path.
Result<> StartDetached(const std::vector<std::string>& argv);

// Caps the allocator's per-thread heaps for the rest of the process; called at start-up, before
// threads begin. glibc gives threads that allocate at the same time heaps (arenas) of their own,
// up to eight per core, each keeping freed memory for itself: with the many threads every
// viewer's WebRTC stack brings, that is memory per viewer that nobody uses. Windows: nothing to
// do, its heap has no such arenas.
void LimitAllocatorArenas();

// Gives the memory the allocator holds free back to the system (glibc's malloc_trim), after
// something large has gone: a viewer's WebRTC stack frees some megabytes spread over the heaps,
// which glibc returns on its own only from their tops. It walks the heaps under their locks, a
// few milliseconds; not for a hot path. Windows: nothing.
void ReturnFreeMemory();

// One argument quoted for a Windows command line (CommandLineToArgvW / the C runtime rules).
std::string QuoteWindowsArg(std::string_view arg);
// The whole command line: each argument quoted where needed, joined by blanks.
std::string WindowsCommandLine(const std::vector<std::string>& argv);

}  // namespace orvane::process
