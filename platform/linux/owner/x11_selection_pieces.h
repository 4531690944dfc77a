// The X pieces of the owner's CLIPBOARD: atoms, waiting for an event with a deadline, a
// server timestamp, and taking the selection.
#pragma once

#include <stdint.h>
#include <xcb/xcb.h>

#include <deque>

#include "platform/linux/process/clock.h"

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

// Events read off a connection while waiting for one in particular, kept in the order they
// came for the loop that handles the rest: a transfer in pieces goes on only when its
// requestor's notices all reach that loop. Freed with it.
class HeldEvents {
public:
    HeldEvents() = default;
    ~HeldEvents();
    HeldEvents(const HeldEvents&) = delete;
    HeldEvents& operator=(const HeldEvents&) = delete;

    // Takes `event` over. One that finds no memory is dropped.
    void Hold(xcb_generic_event_t* event);
    // The oldest one held (the caller's to free), or null.
    xcb_generic_event_t* Next();
    bool Empty() const { return events_.empty(); }

private:
    std::deque<xcb_generic_event_t*> events_;
};

// The next event without waiting: one held first, as those came before any other.
xcb_generic_event_t* PollForEvent(xcb_connection_t* connection, HeldEvents* held);

// Learns the current server time the way the conventions for selections ask (not
// CurrentTime): appends nothing to a property of `window` and takes the time of the notice
// that follows. Events that arrive before it go to `held`. False on timeout.
bool ServerTime(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                int64_t deadline, HeldEvents* held, xcb_timestamp_t* time);

// Answers a selection request: served in `property`, or refused with XCB_NONE.
void NotifyRequestor(xcb_connection_t* connection, const xcb_selection_request_event_t* request,
                     xcb_atom_t property);

// Makes `window` the owner of `selection` as of `time`, and asks the server whether it now
// is (another client may have taken it later). The previous owner gets SelectionClear.
bool TakeSelection(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t selection,
                   xcb_timestamp_t time);

}  // namespace linux_platform
