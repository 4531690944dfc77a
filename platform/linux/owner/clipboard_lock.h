// The desktop-wide clipboard lock: one caller at a time per display, across threads and
// processes of the user. An advisory lock (flock) on a file in the user's private runtime
// directory, opened afresh by every caller so that threads of one process exclude each
// other too.
#pragma once

#include <stddef.h>

#include "platform/linux/process/unique_descriptor.h"

namespace linux_platform {

// Writes the part of an X display name that identifies the server: the host and the display
// number, without the screen ("host:0.1" and "host:0" are one display). The local forms
// (":0", "unix:0", "localhost:0") are one display too. False for a name that is not a
// display name.
bool ClipboardDisplayKey(const char* displayName, char* key, size_t size);

// Writes the directory that holds the locks: $XDG_RUNTIME_DIR when it is an absolute path to
// a directory of ours that nobody else can enter, otherwise /tmp/capture-clipboard-<uid>,
// made with mode 0700 if missing and used only if it is a real directory of ours with that
// mode. Anything else there (planted by another user, say) is left alone, and
// $HOME/.cache/capture-clipboard is used instead, checked the same way (the home from the user
// database when HOME is not an absolute path; neither it nor .cache writable by anyone but
// us). False when none is usable.
bool ClipboardLockDirectory(char* directory, size_t size);

// The key of a Wayland compositor's clipboard: "wayland-" and a hash of the path its socket is
// bound to (which may be longer than a file name can be).
bool WaylandClipboardKey(const char* socketPath, char* key, size_t size);

// The path of the file named `suffix` ("lock", "socket") of the clipboard with `key` (an X
// display's, or a compositor's) in the directory above; false when there is no such directory
// or the path does not fit.
bool ClipboardKeyFile(const char* key, const char* suffix, char* path, size_t size);

// Gives the lock back.
void GiveBackClipboardLock(int lock);

// A lock taken, given back when it goes.
using ClipboardLock = BasicDescriptor<GiveBackClipboardLock>;

// Takes the lock at `path` (ClipboardKeyFile's "lock" file) without waiting. Invalid when
// another caller holds it or the lock cannot be made. A child forked without exec does not
// inherit it (fork_guard.h).
ClipboardLock TakeClipboardLockAt(const char* path);

}  // namespace linux_platform
