// What the clipboard services need of a desktop's clipboard: one interface, one file per kind
// behind it (x11_clipboard.cpp, wayland_clipboard.cpp). OpenClipboard picks the backend and
// keeps it until CloseClipboard; the calls in between go to it alone.
//
// Each thread has its own open clipboard, as each caller holds the lock on its own: a
// backend keeps its state per thread.
#pragma once

#include "platform/win32.h"

namespace linux_platform {

enum class ClipboardOpening {
    Opened,
    Absent,  // this desktop has no such clipboard: another backend may serve
    Failed,  // it has one, and it cannot be had now (another caller holds it, say)
};

struct ClipboardBackend {
    const char* name;

    // Takes the lock of the clipboard the process is pointed at and what it needs to serve
    // it. Prints nothing.
    ClipboardOpening (*open)();

    // Empties the clipboard: whatever it held is served no more.
    bool (*empty)();

    // Hands the bitmap's file bytes to an owner process that serves them after the caller
    // has returned; true once it serves them.
    bool (*place)(HBITMAP bitmap);

    // Gives the lock back and lets go of the connection.
    void (*close)();
};

extern const ClipboardBackend kX11Clipboard;
extern const ClipboardBackend kWaylandClipboard;

}  // namespace linux_platform
