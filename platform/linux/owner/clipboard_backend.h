// What the clipboard services need of a desktop's clipboard: one interface, one file per kind
// behind it (x11_clipboard.cpp, wayland_clipboard.cpp). OpenClipboard picks the backend and
// keeps it until CloseClipboard; the calls in between go to it alone.
//
// Either desktop's clipboard is held and served by the owner program (clipboard_protocol.h):
// opening is the desktop's own (its lock, and the owner reached or started); emptying, placing
// and closing are the owner's to carry out, so that a paste that comes meanwhile waits for the
// image rather than finding none.
//
// Each thread has its own open clipboard, as each caller holds the lock on its own: what a
// backend holds is the thread's.
#pragma once

#include "platform/linux/owner/clipboard_lock.h"
#include "platform/linux/owner/owner_call.h"
#include "platform/win32.h"

namespace linux_platform {

enum class ClipboardOpening {
    Opened,
    Absent,  // this desktop has no such clipboard: another backend may serve
    Failed,  // it has one, and it cannot be had now (another caller holds it, say)
};

class ClipboardBackend {
public:
    ClipboardBackend(const ClipboardBackend&) = delete;
    ClipboardBackend& operator=(const ClipboardBackend&) = delete;

    // Takes the lock of the clipboard the process is pointed at and what it needs to serve
    // it. Prints nothing.
    virtual ClipboardOpening Open() const = 0;

    // Empties the clipboard: whatever it held is served no more.
    bool Empty() const;

    // Hands the bitmap's file bytes to the owner, which serves them after the caller has
    // returned; true once it serves them.
    bool Place(HBITMAP bitmap) const;

    // Gives the lock back and ends the call to the owner.
    void Close() const;

protected:
    constexpr ClipboardBackend() = default;
    // The backends are constants of the layer, never destroyed.
    ~ClipboardBackend() = default;

    // What this thread's caller holds while the clipboard is open; a thread opens one backend
    // at a time.
    struct Held {
        ClipboardLock lock;
        OwnerCall call;
    };
    static Held& ThisThreads();
};

const ClipboardBackend& X11Clipboard();
const ClipboardBackend& WaylandClipboard();

}  // namespace linux_platform
