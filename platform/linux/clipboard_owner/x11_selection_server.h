// CLIPBOARD served on X11 the way the conventions for selections ask: TARGETS, TIMESTAMP,
// image/bmp and image/png answered, data too large for one request sent in pieces (INCR), a
// transfer whose requestor has stopped reading dropped after a while. The PNG is made on a
// thread when first asked for: the requests for it are answered once it is done, every other
// one meanwhile. Nothing here waits for the server without a bound: the owner's loop holds a
// wait scope (x11_watchdog.h) around each turn, and asks who owns CLIPBOARD without waiting
// for the answer.
#pragma once

#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <xcb/xcb.h>

#include <memory>
#include <vector>

#include "platform/linux/clipboard_owner/png_encoding.h"
#include "platform/linux/clipboard_owner/served_image.h"
#include "platform/linux/clipboard_shared/clipboard_x11.h"

namespace linux_platform {

class X11SelectionServer {
public:
    // `window` is ours, on `connection`; `held` gets the events read while waiting for one in
    // particular, which the loop handles first.
    X11SelectionServer(xcb_connection_t* connection, xcb_window_t window,
                       const ClipboardAtoms& atoms, HeldEvents* held);
    ~X11SelectionServer();
    X11SelectionServer(const X11SelectionServer&) = delete;
    X11SelectionServer& operator=(const X11SelectionServer&) = delete;

    // False when the server takes requests too small to carry a piece.
    bool Measure();

    // Takes CLIPBOARD as of a fresh server time, waiting no later than `deadline`, and serves
    // `image` from then on. False when the server did not agree in time.
    bool Take(std::shared_ptr<ServedImage> image, int64_t deadline);

    // Requests are refused from now on; the transfers and the PNG answers under way go on.
    // Returns what was served.
    std::shared_ptr<ServedImage> Withdraw();

    enum class Happened { Nothing, Lost };
    // Handles one event from the connection: answers a request, goes on with a transfer,
    // forgets a requestor that is gone, or tells that another client took CLIPBOARD.
    Happened Handle(const xcb_generic_event_t* event);

    // Asks which window owns CLIPBOARD now, without waiting; the answer comes through
    // OwnerAnswer, as the server's events are read.
    void AskOwner(int64_t deadline);
    // True once the answer is in: `owner` is the window, or XCB_NONE when the server gave
    // none by the deadline.
    bool OwnerAnswer(xcb_window_t* owner);

    // Transfers or PNG answers under way.
    bool Busy() const { return !transfers_.empty() || !encodings_.empty(); }

    // Drops the transfers that have stalled; the time (monotonic milliseconds) at which the
    // next one would stall or the owner's answer is due, -1 for none.
    int64_t DropStalled();

    // The PNG encodings under way: one descriptor each, readable once it is done.
    void PollEncodings(std::vector<struct pollfd>* polled) const;
    // Takes up the encodings that are done (`polled` as filled above, after poll), and
    // answers the requests that waited for them.
    void FinishEncodings(const struct pollfd* polled, size_t count);

private:
    struct Transfer;
    struct Encoding;

    void Answer(const xcb_selection_request_event_t* request);
    void AnswerPng(const xcb_selection_request_event_t& request, xcb_atom_t property,
                   const std::shared_ptr<ServedImage>& image);
    void Deliver(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, const uint8_t* data,
                 size_t size, const std::shared_ptr<ServedImage>& keep);
    void Continue(const xcb_property_notify_event_t* notice);
    void Forget(xcb_window_t gone);
    void Drop(size_t index, bool windowGone);
    void Watch(xcb_window_t requestor, bool watch);

    xcb_connection_t* connection_;
    xcb_window_t window_;
    ClipboardAtoms atoms_;
    HeldEvents* held_;
    size_t largestPiece_ = 0;              // property bytes that fit in one request
    xcb_timestamp_t since_ = 0;            // when we took the clipboard
    std::shared_ptr<ServedImage> served_;  // none while we do not hold the clipboard
    std::vector<Transfer> transfers_;
    std::vector<std::unique_ptr<Encoding>> encodings_;
    bool asking_ = false;
    xcb_get_selection_owner_cookie_t ownerQuestion_ = {};
    int64_t ownerDue_ = 0;
};

}  // namespace linux_platform
