// Starting the clipboard owner process and handing it the image (see clipboard_protocol.h).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "platform/linux/posix/unique_descriptor.h"

namespace linux_platform {

// The folder beside the installed module that holds the programs it starts (the install
// rules in binding/CMakeLists.txt put them there).
constexpr const char kProgramsFolder[] = "_CaptureScreenshot-programs";

// The path of the owner program `name`: in kProgramsFolder beside the shared object or program
// that holds this code, or else beside it, never looked up on PATH or in the working directory.
// False when that file cannot be placed.
bool OwnerProgramPath(const char* name, char* path, size_t size);

// The X11 owner's (kClipboardOwnerName).
bool ClipboardOwnerPath(char* path, size_t size);

enum class OwnerStart {
    Confirmed,  // the owner holds CLIPBOARD and serves the image
    Refused,    // it could not be started, or it ended without taking the clipboard
    TimedOut,   // no word in time: one that answered at the last moment may hold the
                // clipboard, so the caller takes it back (the owner exits on losing it)
};

// An owner on its way: started (or running already), being sent the image, not yet confirmed.
struct OwnerLaunch {
    pid_t starter = -1;            // the started process, which forks the owner and exits; -1 for
                                   // an owner that was running already
    ForkClosedDescriptor channel;  // our end of the socket: the image goes out, the answer
                                   // comes back (marked for fork, as a running owner's is)
    int64_t deadline = 0;          // monotonic milliseconds
    bool failed = false;           // the owner went away, or the time ran out, while sending
    bool late = false;             // the time ran out
};

// Starts the X11 owner for `displayName`; the caller then sends the bitmap file's bytes, all of
// them, and finishes. The owner starts up while the caller prepares and sends the image.
// Safe in a multi-threaded process: posix_spawn, no fork of the caller. False (nothing left
// to finish) when it could not be started.
bool LaunchClipboardOwner(const char* displayName, int timeoutMs, OwnerLaunch* launch);

// The same for the owner program `name`, given `argument` as its one argument.
bool LaunchOwnerProgram(const char* name, const char* argument, int timeoutMs, OwnerLaunch* launch);

// Sends the next `size` bytes of the image. False once the owner has gone or the time is
// up; the caller still finishes.
bool SendToOwner(OwnerLaunch* launch, const void* bytes, size_t size);

// Waits until the owner confirms (or the time is up), then lets it go: the started process
// is reaped before this returns; the owner it left behind is nobody's child of ours.
OwnerStart FinishClipboardOwner(OwnerLaunch* launch);

// Waits for one byte from the owner until `deadline`: Confirmed when it is `expected`.
OwnerStart AwaitOwnerAnswer(int channel, char expected, int64_t deadline);

// Waits for one byte from the owner until `deadline`, and takes the descriptor that may come
// with it: Confirmed with the byte in `byte` and the descriptor, if any, in `descriptor`; for
// any other outcome nothing is kept.
OwnerStart AwaitOwnerByte(int channel, int64_t deadline, char* byte, UniqueDescriptor* descriptor);

// Whether this process has the descriptors to start an owner now. A capture that reached no
// running owner checks before it empties the clipboard, which it would otherwise leave
// empty, its owner gone, for want of descriptors.
bool OwnerChannelFits();

// All three at once, for a whole image in memory.
OwnerStart StartClipboardOwner(const char* displayName, const void* file, size_t size,
                               int timeoutMs);

}  // namespace linux_platform
