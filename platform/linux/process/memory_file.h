// Memory files handed to a peer (an X server, a compositor) that maps them too: sized once and
// sealed at that size before they leave the process, so that no peer can cut the pages from under
// our mapping, which ends a reader with SIGBUS, nor grow the file at our expense.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/linux/process/unique_descriptor.h"

namespace linux_platform {

// Whether a memory file of `size` bytes stays within the process's file size limit: sizing one
// past it raises SIGXFSZ, which ends the process unless it is caught.
bool MemoryFileFits(uint64_t size);

// Sizes the memory file `fd` (made empty, with sealing allowed) at `size` bytes and seals it so,
// as below; false when either cannot be, the size past the limit among them.
bool FixMemoryFileSize(int fd, uint64_t size);

// An empty memory file (close-on-exec) that can take the seals, marked for fork (fork_guard.h);
// invalid when none can be had.
ForkClosedDescriptor MakeSealableMemoryFile(const char* name);

// A fresh memory file of `size` bytes (zero-filled, close-on-exec), sealed against shrinking
// and growing and against changes of its seals. Invalid when it cannot be had: a size of 0,
// or past what a file can hold or the process's file size limit allows (sizing a file past
// that limit raises SIGXFSZ).
UniqueDescriptor MakeFixedSizeMemoryFile(const char* name, size_t size);

}  // namespace linux_platform
