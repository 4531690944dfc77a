#include "platform/linux/owner/x11_selection_server.h"

#include <stdlib.h>
#include <xcb/xcbext.h>

#include <utility>

#include "platform/linux/process/clock.h"
#include "platform/linux/x11/x11_watchdog.h"

namespace linux_platform {

namespace {

// A transfer in pieces that has seen no progress for this long is dropped: its requestor
// is stuck or gone without its window going.
constexpr int64_t kStalledTransferMs = 5000;

// Requests kept while a capture holds the clipboard, at most: a flood beyond is refused.
constexpr size_t kMostWaiting = 256;

}  // namespace

// A transfer with the INCR protocol: the requestor deletes the property each time it has
// read a piece, and we write the next one; a piece of length zero ends it.
struct X11SelectionServer::Transfer {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    const uint8_t* data;
    size_t size;
    size_t sent;
    int64_t lastProgress;
    std::shared_ptr<ServedImage> keep;  // what `data` points into
};

// A request for the PNG of `image`, which is being made.
struct X11SelectionServer::PngWaiting {
    xcb_selection_request_event_t request;
    xcb_atom_t property;
    std::shared_ptr<ServedImage> image;
};

X11SelectionServer::X11SelectionServer(xcb_connection_t* connection, xcb_window_t window,
                                       const ClipboardAtoms& atoms, HeldEvents* held, PngMaker* png)
    : connection_(connection), window_(window), atoms_(atoms), held_(held), png_(*png)
{
}

X11SelectionServer::~X11SelectionServer() = default;

bool X11SelectionServer::Measure()
{
    // In units of four bytes, with BIG-REQUESTS if the server has it. A ChangeProperty
    // request spends 24 bytes on itself, 28 in the long form.
    X11WaitScope bounded(connection_);
    const size_t requestBytes =
        static_cast<size_t>(xcb_get_maximum_request_length(connection_)) * 4;
    if (requestBytes < 1024)
        return false;
    largestPiece_ = (requestBytes - 32) & ~static_cast<size_t>(3);
    return true;
}

// Takes CLIPBOARD as of a fresh server time, ours already or not.
bool X11SelectionServer::Take(int64_t deadline)
{
    xcb_timestamp_t now = 0;
    if (!ServerTime(connection_, window_, atoms_.stamp, deadline, held_, &now) ||
        !TakeSelection(connection_, window_, atoms_.clipboard, now)) {
        owned_ = false;
        return false;
    }
    since_ = now;
    owned_ = true;
    return true;
}

bool X11SelectionServer::Claim(int64_t deadline, std::shared_ptr<ServedImage>* dropped)
{
    X11WaitScope bounded(connection_);
    *dropped = std::move(served_);
    served_.reset();
    holding_ = true;
    if (owned_)
        return true;  // the requests that come from now on wait: no word to the server
    if (Take(deadline))
        return true;
    holding_ = false;
    return false;
}

bool X11SelectionServer::Offer(std::shared_ptr<ServedImage> image, int64_t deadline)
{
    X11WaitScope bounded(connection_);
    served_.reset();
    if (!Take(deadline))
        return false;
    served_ = std::move(image);
    return true;
}

void X11SelectionServer::Release()
{
    X11WaitScope bounded(connection_);
    holding_ = false;
    std::vector<xcb_selection_request_event_t> waiting = std::move(waiting_);
    waiting_.clear();
    for (const xcb_selection_request_event_t& request : waiting)
        Answer(request, true);
    xcb_flush(connection_);
}

std::shared_ptr<ServedImage> X11SelectionServer::Withdraw()
{
    X11WaitScope bounded(connection_);
    std::shared_ptr<ServedImage> was = std::move(served_);
    served_.reset();
    if (owned_) {
        // As of our own time: a client that took it since keeps it.
        xcb_set_selection_owner(connection_, XCB_NONE, atoms_.clipboard, since_);
        xcb_flush(connection_);
        owned_ = false;
    }
    return was;
}

void X11SelectionServer::Watch(xcb_window_t requestor, bool watch)
{
    const uint32_t events =
        watch ? XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY : 0;
    xcb_change_window_attributes(connection_, requestor, XCB_CW_EVENT_MASK, &events);
}

// Drops transfer `index`; the requestor's window is no longer watched once none is left
// for it (unless the window is gone anyway).
void X11SelectionServer::Drop(size_t index, bool windowGone)
{
    const xcb_window_t requestor = transfers_[index].requestor;
    transfers_.erase(transfers_.begin() + static_cast<std::ptrdiff_t>(index));
    if (windowGone)
        return;
    for (const Transfer& transfer : transfers_) {
        if (transfer.requestor == requestor)
            return;
    }
    Watch(requestor, false);
}

// Puts `data` into the requestor's property at once, or starts a transfer in pieces when it
// does not fit in one request.
void X11SelectionServer::Deliver(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type,
                                 const uint8_t* data, size_t size,
                                 const std::shared_ptr<ServedImage>& keep)
{
    if (size <= largestPiece_) {
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                            static_cast<uint32_t>(size), data);
        return;
    }
    // A new request for the same property replaces a transfer still under way there.
    for (size_t i = 0; i < transfers_.size(); ++i) {
        if (transfers_[i].requestor == requestor && transfers_[i].property == property) {
            transfers_.erase(transfers_.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    // Watch before the requestor can see the INCR property, or its first deletion is missed.
    Watch(requestor, true);
    const uint32_t lowerBound = static_cast<uint32_t>(size);
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, requestor, property, atoms_.incr, 32, 1,
                        &lowerBound);
    transfers_.push_back(
        Transfer{requestor, property, type, data, size, 0, MonotonicMilliseconds(), keep});
}

// `wasHeld`: it came while a capture held the clipboard, and is answered with what the capture
// left, whatever its time.
void X11SelectionServer::Answer(const xcb_selection_request_event_t& request, bool wasHeld)
{
    if (request.owner != window_ || request.selection != atoms_.clipboard) {
        NotifyRequestor(connection_, &request, XCB_NONE);
        return;
    }
    if (holding_) {
        if (waiting_.size() < kMostWaiting) {
            waiting_.push_back(request);
            return;
        }
        NotifyRequestor(connection_, &request, XCB_NONE);
        return;
    }
    // Clients from before the conventions name no property: the target serves as one.
    const xcb_atom_t property = request.property != XCB_NONE ? request.property : request.target;
    // A request made before we took the clipboard is for an earlier owner. Server times wrap
    // after 49 days, hence the signed difference.
    const bool current = wasHeld || request.time == XCB_CURRENT_TIME ||
                         static_cast<int32_t>(request.time - since_) >= 0;
    bool served = false;
    if (served_ && current) {
        const Image& image = served_->image;
        if (request.target == atoms_.targets) {
            xcb_atom_t offered[4] = {atoms_.targets, atoms_.timestamp, atoms_.bmp, atoms_.png};
            const uint32_t count = HasPng(image) ? 4 : 3;
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property,
                                XCB_ATOM_ATOM, 32, count, offered);
            served = true;
        } else if (request.target == atoms_.timestamp) {
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property,
                                XCB_ATOM_INTEGER, 32, 1, &since_);
            served = true;
        } else if (request.target == atoms_.bmp) {
            Deliver(request.requestor, property, atoms_.bmp, image.file, image.size, served_);
            served = true;
        } else if (request.target == atoms_.png && HasPng(image)) {
            AnswerPng(request, property, served_);
            return;
        }
    }
    NotifyRequestor(connection_, &request, served ? property : XCB_NONE);
}

// Answered at once when the PNG is made; otherwise once it is, which the first request
// starts.
void X11SelectionServer::AnswerPng(const xcb_selection_request_event_t& request,
                                   xcb_atom_t property, const std::shared_ptr<ServedImage>& image)
{
    png_.Want(image);
    const ServedPng& png = image->png;
    if (png.state == ServedPng::State::Encoding) {
        pngWaiting_.push_back(PngWaiting{request, property, image});
        return;
    }
    const bool made = png.state == ServedPng::State::Made;
    if (made)
        Deliver(request.requestor, property, atoms_.png, png.bytes.data(), png.bytes.size(), image);
    NotifyRequestor(connection_, &request, made ? property : XCB_NONE);
}

void X11SelectionServer::PngDone(const std::shared_ptr<ServedImage>& image)
{
    X11WaitScope bounded(connection_);
    std::vector<PngWaiting> ready;
    for (size_t i = pngWaiting_.size(); i-- > 0;) {
        if (pngWaiting_[i].image == image) {
            ready.insert(ready.begin(), std::move(pngWaiting_[i]));
            pngWaiting_.erase(pngWaiting_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    for (const PngWaiting& waiting : ready)
        AnswerPng(waiting.request, waiting.property, waiting.image);
    xcb_flush(connection_);
}

// The requestor deleted a property: if it is one of our transfers, the next piece goes in.
void X11SelectionServer::Continue(const xcb_property_notify_event_t* notice)
{
    if (notice->state != XCB_PROPERTY_DELETE)
        return;  // our own writes
    for (size_t i = 0; i < transfers_.size(); ++i) {
        Transfer& transfer = transfers_[i];
        if (transfer.requestor != notice->window || transfer.property != notice->atom)
            continue;
        const size_t left = transfer.size - transfer.sent;
        const size_t piece = left < largestPiece_ ? left : largestPiece_;
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, transfer.requestor,
                            transfer.property, transfer.type, 8, static_cast<uint32_t>(piece),
                            transfer.data + transfer.sent);
        transfer.sent += piece;
        transfer.lastProgress = MonotonicMilliseconds();
        if (piece == 0)  // the empty piece that ends the transfer is written
            Drop(i, false);
        return;
    }
}

void X11SelectionServer::Forget(xcb_window_t gone)
{
    for (size_t i = transfers_.size(); i-- > 0;) {
        if (transfers_[i].requestor == gone)
            Drop(i, true);
    }
}

SelectionServer::Happened X11SelectionServer::Handle(const xcb_generic_event_t* event)
{
    switch (event->response_type & 0x7f) {
    case XCB_SELECTION_REQUEST:
        Answer(*reinterpret_cast<const xcb_selection_request_event_t*>(event), false);
        break;
    case XCB_PROPERTY_NOTIFY:
        Continue(reinterpret_cast<const xcb_property_notify_event_t*>(event));
        break;
    case XCB_DESTROY_NOTIFY:
        Forget(reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window);
        break;
    case XCB_SELECTION_CLEAR: {
        // One from before we took the clipboard again carries an earlier time: it is over.
        const auto* clear = reinterpret_cast<const xcb_selection_clear_event_t*>(event);
        if (owned_ && clear->owner == window_ && clear->selection == atoms_.clipboard &&
            static_cast<int32_t>(clear->time - since_) >= 0) {
            owned_ = false;
            served_.reset();
            return Happened::Lost;
        }
        break;
    }
    default:
        break;  // errors about requestors that went away, and events we do not use
    }
    return Happened::Nothing;
}

void X11SelectionServer::Poll(std::vector<struct pollfd>* polled)
{
    // Events read into the queue while waiting for one in particular: poll() would not see
    // them, so the loop does not wait for more (Ready).
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(connection_))
        held_->Hold(event);
    polled->push_back({xcb_get_file_descriptor(connection_), POLLIN, 0});
}

bool X11SelectionServer::Ready() const
{
    return !held_->Empty();
}

SelectionServer::Happened X11SelectionServer::Dispatch(const struct pollfd*, size_t)
{
    X11WaitScope bounded(connection_);
    Happened happened = Happened::Nothing;
    for (;;) {
        while (xcb_generic_event_t* event = PollForEvent(connection_, held_)) {
            if (Handle(event) == Happened::Lost)
                happened = Happened::Lost;
            free(event);
        }
        xcb_flush(connection_);
        if (xcb_connection_has_error(connection_))
            return Happened::Failed;
        // Flushing may have read more events into the queue: poll() would not see those.
        xcb_generic_event_t* event = xcb_poll_for_queued_event(connection_);
        if (!event)
            return happened;
        held_->Hold(event);
    }
}

int64_t X11SelectionServer::DropStalled()
{
    X11WaitScope bounded(connection_);
    const int64_t now = MonotonicMilliseconds();
    int64_t next = -1;
    for (size_t i = transfers_.size(); i-- > 0;) {
        const int64_t due = transfers_[i].lastProgress + kStalledTransferMs;
        if (due <= now) {
            Drop(i, false);
        } else if (next < 0 || due < next) {
            next = due;
        }
    }
    return next;
}

void X11SelectionServer::Finish()
{
    // The server has handled all we sent (the last piece of a transfer, say) before the
    // connection goes: it drops what a client that has gone left unread.
    X11WaitScope bounded(connection_);
    free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

}  // namespace linux_platform
