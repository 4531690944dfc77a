// Starting the clipboard owner process (see clipboard_protocol.h).
#pragma once

#include <stddef.h>

namespace linux_platform {

// The owner program's path: beside the shared object or program that holds this code, never
// looked up on PATH or in the working directory. False when that file cannot be placed.
bool ClipboardOwnerPath(char* path, size_t size);

enum class OwnerStart {
    Confirmed,  // the owner holds CLIPBOARD and serves the image
    Refused,    // it could not be started, or it ended without taking the clipboard
    TimedOut,   // no word in time: one that answered at the last moment may hold the
                // clipboard, so the caller takes it back (the owner exits on losing it)
};

// Starts the owner for `displayName` with the bitmap file's bytes in the memory file
// `image`, and waits at most `timeoutMs` for its confirmation. Safe in a multi-threaded
// process: posix_spawn, no fork of the caller. The started process is reaped before this
// returns; the owner it leaves behind is nobody's child of ours.
OwnerStart StartClipboardOwner(const char* displayName, int image, int timeoutMs);

}  // namespace linux_platform
