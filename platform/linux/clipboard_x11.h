// X pieces shared by the clipboard layer and its owner process: atoms, waiting for an event
// with a deadline, a server timestamp, and taking the selection.
#pragma once

#include <stdint.h>
#include <xcb/xcb.h>

namespace linux_platform {

struct ClipboardAtoms {
    xcb_atom_t clipboard;
    xcb_atom_t targets;
    xcb_atom_t timestamp;
    xcb_atom_t incr;
    xcb_atom_t png;
    xcb_atom_t bmp;
    xcb_atom_t stamp;  // a property of our own window, changed only to learn the server time
};

// Milliseconds on the monotonic clock.
int64_t MonotonicMilliseconds();

// Interns every atom above in one round trip. False when the server refuses any.
bool InternClipboardAtoms(xcb_connection_t* connection, ClipboardAtoms* atoms);

// The same in two halves, so that other work can go on while the server answers.
struct ClipboardAtomRequests {
    xcb_intern_atom_cookie_t cookies[7];
};
void RequestClipboardAtoms(xcb_connection_t* connection, ClipboardAtomRequests* requests);
bool CollectClipboardAtoms(xcb_connection_t* connection, const ClipboardAtomRequests& requests,
                           ClipboardAtoms* atoms);

// The screen that the connection's display name chose, or null.
xcb_screen_t* ChosenScreen(xcb_connection_t* connection, int screenNumber);

// An unmapped window of our own, told about changes of its properties: the owner of the
// selection and the window whose property changes give us server timestamps.
xcb_window_t CreateClipboardWindow(xcb_connection_t* connection, xcb_screen_t* screen);

// Flushes, then returns the next event (to be freed by the caller), or null once the
// deadline (monotonic milliseconds) has passed or the connection has failed.
xcb_generic_event_t* WaitForEvent(xcb_connection_t* connection, int64_t deadline);

// Learns the current server time the way the conventions for selections ask (not
// CurrentTime): appends nothing to a property of `window` and takes the time of the notice
// that follows. Events that arrive before it are dropped. False on timeout.
bool ServerTime(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                int64_t deadline, xcb_timestamp_t* time);

// Makes `window` the owner of `selection` as of `time`, and asks the server whether it now
// is (another client may have taken it later). The previous owner gets SelectionClear.
bool TakeSelection(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t selection,
                   xcb_timestamp_t time);

}  // namespace linux_platform
