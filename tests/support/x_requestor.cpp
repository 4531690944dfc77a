/*
 * Plays the requesting side of an X selection transfer over its own connection and one tiny
 * unmapped window, whose property receives the data. A request sent by Ask is answered by an event
 * that AwaitAnswer takes through Wait, after which the property is read into the type and value
 * members. For a transfer in pieces, deleting that property asks the owner for the next piece, so
 * deletions and waits must alternate. Events that AnswerWaiting looked at are kept in a queue that
 * Wait empties first.
 */
#include "x_requestor.h"

#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "clipboard_test_support.h"

namespace clipboard_test {

Requestor::Requestor(const std::string& display)
{
    int screenNumber = 0;
    connection_ = xcb_connect(display.c_str(), &screenNumber);
    // Returning here leaves window_ at 0, which is what Connected() tests. The connection object
    // exists even after an error, so the destructor still disconnects it.
    if (xcb_connection_has_error(connection_))
        return;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    clipboard_ = Atom("CLIPBOARD");
    property_ = Atom("TEST_TRANSFER");
    const xcb_window_t window = xcb_generate_id(connection_);
    // Without this mask the server would not report property writes, and both AwaitPiece and
    // TakeClipboard would time out.
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screens.data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                      &events);
    xcb_flush(connection_);
    window_ = window;
}

Requestor::~Requestor()
{
    for (xcb_generic_event_t* event : pending_)
        free(event);
    if (connection_)
        xcb_disconnect(connection_);
}

xcb_atom_t Requestor::Atom(const char* name)
{
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(strlen(name)), name),
        nullptr);
    const xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
    free(reply);
    return atom;
}

xcb_generic_event_t* Requestor::Wait(int timeoutMs)
{
    if (!pending_.empty()) {
        xcb_generic_event_t* event = pending_.front();
        pending_.pop_front();
        return event;
    }
    xcb_flush(connection_);
    const int64_t deadline = Now() + timeoutMs;
    for (;;) {
        // Looked at before sleeping, because xcb may already have read an event off the socket
        // while waiting for some reply; poll() would then see nothing. The caller frees the event.
        if (xcb_generic_event_t* event = xcb_poll_for_event(connection_))
            return event;
        const int64_t left = deadline - Now();
        if (left <= 0 || xcb_connection_has_error(connection_))
            return nullptr;
        struct pollfd readable = {xcb_get_file_descriptor(connection_), POLLIN, 0};
        // The result doesn't matter: after a timeout, a signal or bytes that hold no event, the
        // loop looks again and works out the time left.
        poll(&readable, 1, static_cast<int>(left));
    }
}

bool Requestor::ReadProperty(bool remove)
{
    // The length counts units of four bytes, so this maximum fetches the whole value in one reply.
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(connection_,
                               xcb_get_property(connection_, remove, window_, property_,
                                                XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
                               nullptr);
    if (!reply)
        return false;
    type_ = reply->type;
    const int length = xcb_get_property_value_length(reply);
    value_.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                  static_cast<size_t>(length));
    free(reply);
    return true;
}

bool Requestor::Convert(const char* target)
{
    Ask(target);
    return AwaitAnswer();
}

void Requestor::Ask(const char* target)
{
    // Cleared first, so that after a refusal Type() and Value() don't show the previous transfer.
    type_ = XCB_NONE;
    value_.clear();
    xcb_convert_selection(connection_, window_, clipboard_, Atom(target), property_,
                          XCB_CURRENT_TIME);
    xcb_flush(connection_);
}

bool Requestor::AwaitAnswer(bool* answered)
{
    if (answered)
        *answered = false;
    for (;;) {
        // The ten seconds apply to each event, so unrelated events restart the wait.
        xcb_generic_event_t* event = Wait(10000);
        if (!event)
            return false;
        // The top bit marks events sent by another client, as a selection answer is: 31 arrives as
        // 159, and the mask gives 31 again.
        if ((event->response_type & 0x7f) == XCB_SELECTION_NOTIFY) {
            const auto* notice = reinterpret_cast<xcb_selection_notify_event_t*>(event);
            // A refusing owner names no property here, so the comparison fails.
            const bool served = notice->property == property_;
            free(event);
            if (answered)
                *answered = true;
            // Not deleted yet: a transfer in pieces starts when the requestor deletes it.
            return served && ReadProperty(false);
        }
        free(event);
    }
}

bool Requestor::AnswerWaiting()
{
    // Events the server sent before its reply are in xcb's queue once the reply is read, so the
    // loop below needs no further read from the socket.
    Sync();
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(connection_))
        pending_.push_back(event);
    for (const xcb_generic_event_t* event : pending_) {
        if ((event->response_type & 0x7f) == XCB_SELECTION_NOTIFY)
            return true;
    }
    return false;
}

bool Requestor::NextPiece(std::string* piece)
{
    AskNextPiece();
    return AwaitPiece(piece);
}

void Requestor::AskNextPiece()
{
    xcb_delete_property(connection_, window_, property_);
    xcb_flush(connection_);
}

bool Requestor::AwaitPiece(std::string* piece)
{
    for (;;) {
        xcb_generic_event_t* event = Wait(10000);
        if (!event)
            return false;
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
            const auto* notice = reinterpret_cast<xcb_property_notify_event_t*>(event);
            // Our own deletion is reported too, with the deleted state, and must not pass for a
            // piece.
            const bool written = notice->window == window_ && notice->atom == property_ &&
                                 notice->state == XCB_PROPERTY_NEW_VALUE;
            free(event);
            if (written) {
                if (!ReadProperty(false))
                    return false;
                *piece = value_;
                return true;
            }
            continue;
        }
        free(event);
    }
}

bool Requestor::ReadAll(const char* target, std::string* value, bool* inPieces)
{
    if (!Convert(target))
        return false;
    // With this type the property holds no data yet, only the announcement that pieces will
    // follow.
    const bool pieces = type_ == Atom("INCR");
    if (inPieces)
        *inPieces = pieces;
    if (!pieces) {
        *value = value_;
        return true;
    }
    value->clear();
    std::string piece;
    // Pieces "abc", "de" and "" give "abcde". If one fails to come, the value keeps those read so
    // far.
    do {
        if (!NextPiece(&piece))
            return false;
        value->append(piece);
    } while (!piece.empty());
    xcb_delete_property(connection_, window_, property_);
    xcb_flush(connection_);
    return true;
}

bool Requestor::TakeClipboard()
{
    const xcb_atom_t stamp = Atom("TEST_STAMP");
    // Appending nothing changes no data but still raises a property event, which carries the
    // server's time. Other events met while waiting for it are dropped, an answer to an earlier
    // Ask included.
    xcb_change_property(connection_, XCB_PROP_MODE_APPEND, window_, stamp, XCB_ATOM_STRING, 8, 0,
                        nullptr);
    for (;;) {
        xcb_generic_event_t* event = Wait(10000);
        if (!event)
            return false;
        xcb_timestamp_t time = XCB_CURRENT_TIME;
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
            const auto* notice = reinterpret_cast<xcb_property_notify_event_t*>(event);
            if (notice->window == window_ && notice->atom == stamp)
                time = notice->time;
        }
        free(event);
        if (time != XCB_CURRENT_TIME) {
            xcb_set_selection_owner(connection_, window_, clipboard_, time);
            // The server ignores a claim older than the last change of owner without reporting an
            // error, so the owner is asked for.
            return ClipboardOwner() == window_;
        }
    }
}

xcb_window_t Requestor::ClipboardOwner()
{
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
        connection_, xcb_get_selection_owner(connection_, clipboard_), nullptr);
    const xcb_window_t owner = reply ? reply->owner : XCB_NONE;
    free(reply);
    return owner;
}

bool Requestor::AwaitOwnerOtherThan(xcb_window_t owner, int timeoutMs)
{
    const int64_t deadline = Now() + timeoutMs;
    // Checked at least once, even with a timeout of 0. A clipboard without an owner gives
    // XCB_NONE, which counts as a change from a real window.
    while (ClipboardOwner() == owner) {
        if (Now() >= deadline)
            return false;
        usleep(2000);
    }
    return true;
}

void Requestor::Sync()
{
    // Any request with a reply would do, since the server handles one connection's requests in
    // order.
    free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

void Requestor::Vanish()
{
    if (connection_)
        xcb_disconnect(connection_);
    // Cleared so that the destructor doesn't disconnect a second time.
    connection_ = nullptr;
    window_ = 0;
}

}  // namespace clipboard_test
