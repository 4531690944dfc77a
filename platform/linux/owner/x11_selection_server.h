// CLIPBOARD served on X11 the way the conventions for selections ask: TARGETS, TIMESTAMP,
// image/bmp and image/png answered, data too large for one request sent in pieces (INCR), a
// transfer whose requestor has stopped reading dropped after a while, a request made before we
// took the clipboard refused. While a capture holds the clipboard the requests are kept, and
// answered once it lets go. Nothing here waits for the server without a bound: each call holds
// a wait scope (x11_watchdog.h) around its exchanges.
#pragma once

#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <xcb/xcb.h>

#include <memory>
#include <vector>

#include "platform/linux/owner/png_maker.h"
#include "platform/linux/owner/selection_server.h"
#include "platform/linux/owner/served_image.h"
#include "platform/linux/owner/x11_selection_pieces.h"

namespace linux_platform {

class X11SelectionServer : public SelectionServer {
public:
    // `window` is ours, on `connection`; `held` has the events read while waiting for one in
    // particular, which are handled first.
    X11SelectionServer(xcb_connection_t* connection, xcb_window_t window,
                       const ClipboardAtoms& atoms, HeldEvents* held, PngMaker* png);
    ~X11SelectionServer() override;
    X11SelectionServer(const X11SelectionServer&) = delete;
    X11SelectionServer& operator=(const X11SelectionServer&) = delete;

    // False when the server takes requests too small to carry a piece.
    bool Measure();

    bool Claim(int64_t deadline, std::shared_ptr<ServedImage>* dropped) override;
    bool Offer(std::shared_ptr<ServedImage> image, int64_t deadline) override;
    void Release() override;
    std::shared_ptr<ServedImage> Withdraw() override;
    void PngDone(const std::shared_ptr<ServedImage>& image) override;
    void Poll(std::vector<struct pollfd>* polled) override;
    bool Ready() const override;
    Happened Dispatch(const struct pollfd* polled, size_t count) override;
    int64_t DropStalled() override;
    bool Busy() const override { return !transfers_.empty() || !pngWaiting_.empty(); }
    void Finish() override;

private:
    struct Transfer;
    struct PngWaiting;

    bool Take(int64_t deadline);
    Happened Handle(const xcb_generic_event_t* event);
    void Answer(const xcb_selection_request_event_t& request, bool wasHeld);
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
    PngMaker& png_;
    size_t largestPiece_ = 0;              // property bytes that fit in one request
    bool owned_ = false;                   // we hold CLIPBOARD, as far as we know
    xcb_timestamp_t since_ = 0;            // when we took it last
    bool holding_ = false;                 // a capture holds the clipboard: requests wait
    std::shared_ptr<ServedImage> served_;  // none while nothing is on the clipboard
    std::vector<xcb_selection_request_event_t> waiting_;  // held while holding_
    std::vector<Transfer> transfers_;
    std::vector<PngWaiting> pngWaiting_;
};

}  // namespace linux_platform
