// The layer's own threads (the exchanges' watchdog, the reaper of idle segments): detached,
// with a small stack, and taking no signals, which stay with the caller's threads.
#pragma once

namespace linux_platform {

// Starts `run(argument)` on such a thread. False when no thread can be had.
bool StartBackgroundThread(void* (*run)(void*), void* argument);

}  // namespace linux_platform
