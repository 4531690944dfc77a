// Starting the clipboard owner program (clipboard_protocol.h).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "platform/linux/process/unique_descriptor.h"

namespace linux_platform {

// The folder beside the installed module that holds the programs it starts (the install
// rules in binding/CMakeLists.txt put them there).
constexpr const char kProgramsFolder[] = "_CaptureScreenshot-programs";

// The path of the owner program `name`: in kProgramsFolder beside the shared object or program
// that holds this code, or else beside it, never looked up on PATH or in the working directory.
// False when that file cannot be placed.
bool OwnerProgramPath(const char* name, char* path, size_t size);

// An owner just started.
struct OwnerLaunch {
    pid_t starter = -1;            // the started process, which forks the owner and exits
    ForkClosedDescriptor channel;  // our end of its socket (owner_messages.h), marked for fork
                                   // as a running owner's is
    int64_t deadline = 0;          // monotonic milliseconds: the bound on its start
};

// Starts the owner program `name` with its two arguments, the desktop ("x11", "wayland") and
// what names it there; the caller then talks to it through the channel (clipboard_protocol.h),
// and reaps the starter. Safe in a
// multi-threaded process: posix_spawn, no fork of the caller. False (nothing to reap) when it
// could not be started.
bool LaunchOwnerProgram(const char* name, const char* desktop, const char* argument, int timeoutMs,
                        OwnerLaunch* launch);

// Waits for the started process, which exits once it has forked the owner; should it not by
// `deadline` (monotonic milliseconds), it is killed, so that this never blocks for long and
// leaves no zombie.
void ReapStarter(pid_t starter, int64_t deadline);

}  // namespace linux_platform
