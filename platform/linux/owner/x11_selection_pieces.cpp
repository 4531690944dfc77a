/*
 * Supplies the X exchanges from which the CLIPBOARD owner is built: atoms, a window, a server
 * timestamp and the selection itself. The atoms come first, since the stamp property and the
 * selection name are among them, and the window must exist before ServerTime can touch its
 * property. The time ServerTime learns is what X11SelectionServer::Take passes to TakeSelection.
 * Events that turn up during that wait go into HeldEvents, which PollForEvent empties before it
 * reads the connection again.
 */
#include "platform/linux/owner/x11_selection_pieces.h"

#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <new>

namespace linux_platform {

namespace {

// The order must match `slots` in CollectClipboardAtoms. The assertions compare only the counts,
// so two swapped names would compile and give each other's atoms.
const char* const kAtomNames[] = {"CLIPBOARD", "TARGETS",   "TIMESTAMP",         "INCR",
                                  "image/png", "image/bmp", "_CAPTURE_CLIP_TIME"};
constexpr int kAtomCount = sizeof kAtomNames / sizeof kAtomNames[0];
static_assert(kAtomCount ==
                  sizeof(ClipboardAtomRequests::cookies) / sizeof(xcb_intern_atom_cookie_t),
              "one request per name");

}  // namespace

void RequestClipboardAtoms(xcb_connection_t* connection, ClipboardAtomRequests* requests)
{
    // All requests first, then all replies: one round trip instead of seven.
    for (int i = 0; i < kAtomCount; ++i)
        requests->cookies[i] = xcb_intern_atom(
            connection, 0, static_cast<uint16_t>(strlen(kAtomNames[i])), kAtomNames[i]);
    // Without the flush the requests could sit in xcb's buffer while the caller does its other
    // work, and the server would not have begun on them.
    xcb_flush(connection);
}

bool CollectClipboardAtoms(xcb_connection_t* connection, const ClipboardAtomRequests& requests,
                           ClipboardAtoms* atoms)
{
    xcb_atom_t* const slots[] = {&atoms->clipboard, &atoms->targets, &atoms->timestamp,
                                 &atoms->incr,      &atoms->png,     &atoms->bmp,
                                 &atoms->stamp};
    static_assert(kAtomCount == sizeof slots / sizeof slots[0], "one slot per name");
    bool all = true;
    for (int i = 0; i < kAtomCount; ++i) {
        // The loop goes on after a failure so that each cookie's reply is still taken and freed. A
        // slot whose atom failed keeps its former value.
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(connection, requests.cookies[i], nullptr);
        if (reply && reply->atom != XCB_ATOM_NONE)
            *slots[i] = reply->atom;
        else
            all = false;
        free(reply);
    }
    return all;
}

bool InternClipboardAtoms(xcb_connection_t* connection, ClipboardAtoms* atoms)
{
    ClipboardAtomRequests requests;
    RequestClipboardAtoms(connection, &requests);
    return CollectClipboardAtoms(connection, requests, atoms);
}

xcb_screen_t* ChosenScreen(xcb_connection_t* connection, int screenNumber)
{
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // With two screens, number 1 gives the second; 2 or -1 matches none, the iterator runs out and
    // the result is null.
    for (int i = 0; screens.rem > 0; ++i, xcb_screen_next(&screens)) {
        if (i == screenNumber)
            return screens.data;
    }
    return nullptr;
}

xcb_window_t CreateClipboardWindow(xcb_connection_t* connection, xcb_screen_t* screen)
{
    const xcb_window_t window = xcb_generate_id(connection);
    // ServerTime depends on this mask: without it the change to the stamp property would bring no
    // notice, and the wait would run to its deadline.
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                      &events);
    return window;
}

xcb_generic_event_t* WaitForEvent(xcb_connection_t* connection, int64_t deadline)
{
    xcb_flush(connection);
    for (;;) {
        // Looked at before the deadline, so an event that is already here is returned even when no
        // time is left.
        xcb_generic_event_t* event = xcb_poll_for_event(connection);
        if (event)
            return event;
        if (xcb_connection_has_error(connection))
            return nullptr;
        const int64_t left = deadline - MonotonicMilliseconds();
        if (left <= 0)
            return nullptr;
        struct pollfd socket = {xcb_get_file_descriptor(connection), POLLIN, 0};
        // The result is not needed: after a timeout, a signal or input the loop looks again and
        // works out the time left anew. With 2500 ms left the waits are at most 1000, 1000 and
        // 500; the cap also keeps the value within an int.
        poll(&socket, 1, static_cast<int>(left > 1000 ? 1000 : left));
    }
}

HeldEvents::~HeldEvents()
{
    for (xcb_generic_event_t* event : events_)
        free(event);
}

void HeldEvents::Hold(xcb_generic_event_t* event)
{
    try {
        events_.push_back(event);
    } catch (const std::bad_alloc&) {
        free(event);
    }
}

xcb_generic_event_t* HeldEvents::Next()
{
    if (events_.empty())
        return nullptr;
    xcb_generic_event_t* event = events_.front();
    events_.pop_front();
    return event;
}

xcb_generic_event_t* PollForEvent(xcb_connection_t* connection, HeldEvents* held)
{
    xcb_generic_event_t* event = held->Next();
    return event ? event : xcb_poll_for_event(connection);
}

bool ServerTime(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                int64_t deadline, HeldEvents* held, xcb_timestamp_t* time)
{
    xcb_change_property(connection, XCB_PROP_MODE_APPEND, window, property, XCB_ATOM_STRING, 8, 0,
                        nullptr);
    for (;;) {
        xcb_generic_event_t* event = WaitForEvent(connection, deadline);
        if (!event)
            return false;
        // The top bit only marks an event sent by a client through SendEvent; the mask leaves the
        // event's type.
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
            const auto* notice = reinterpret_cast<xcb_property_notify_event_t*>(event);
            if (notice->window == window && notice->atom == property) {
                *time = notice->time;
                free(event);
                return true;
            }
        }
        held->Hold(event);
    }
}

// The property must be written before this call, as the requestor reads it once notified. The
// notice is only queued here; the server class flushes after its answers.
void NotifyRequestor(xcb_connection_t* connection, const xcb_selection_request_event_t* request,
                     xcb_atom_t property)
{
    xcb_selection_notify_event_t notice = {};
    notice.response_type = XCB_SELECTION_NOTIFY;
    notice.time = request->time;
    notice.requestor = request->requestor;
    notice.selection = request->selection;
    notice.target = request->target;
    notice.property = property;
    xcb_send_event(connection, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&notice));
}

bool TakeSelection(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t selection,
                   xcb_timestamp_t time)
{
    xcb_set_selection_owner(connection, window, selection, time);
    // Setting an owner has no reply, and the server ignores a time older than the selection's last
    // change, so only this question shows the outcome. No reply counts as not owned.
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, selection), nullptr);
    const bool owned = reply && reply->owner == window;
    free(reply);
    return owned;
}

}  // namespace linux_platform
