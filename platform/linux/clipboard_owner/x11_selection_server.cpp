#include "platform/linux/clipboard_owner/x11_selection_server.h"

#include <stdlib.h>
#include <xcb/xcbext.h>

#include <utility>

#include "platform/linux/clipboard_owner/png_encoder.h"
#include "platform/linux/posix/clock.h"

namespace linux_platform {

namespace {

// A transfer in pieces that has seen no progress for this long is dropped: its requestor
// is stuck or gone without its window going.
constexpr int64_t kStalledTransferMs = 5000;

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

// A PNG being made, and the requests that wait for it.
struct X11SelectionServer::Encoding {
    struct Waiting {
        xcb_selection_request_event_t request;
        xcb_atom_t property;
        std::shared_ptr<ServedImage> image;
    };
    std::shared_ptr<ServedImage> source;  // the pixels, kept as they are until it is done
    PngEncoding work;
    std::vector<Waiting> waiting;
};

X11SelectionServer::X11SelectionServer(xcb_connection_t* connection, xcb_window_t window,
                                       const ClipboardAtoms& atoms, HeldEvents* held)
    : connection_(connection), window_(window), atoms_(atoms), held_(held)
{
}

X11SelectionServer::~X11SelectionServer()
{
    if (asking_)
        xcb_discard_reply(connection_, ownerQuestion_.sequence);
}

bool X11SelectionServer::Measure()
{
    // In units of four bytes, with BIG-REQUESTS if the server has it. A ChangeProperty
    // request spends 24 bytes on itself, 28 in the long form.
    const size_t requestBytes =
        static_cast<size_t>(xcb_get_maximum_request_length(connection_)) * 4;
    if (requestBytes < 1024)
        return false;
    largestPiece_ = (requestBytes - 32) & ~static_cast<size_t>(3);
    return true;
}

bool X11SelectionServer::Take(std::shared_ptr<ServedImage> image, int64_t deadline)
{
    xcb_timestamp_t now = 0;
    if (!ServerTime(connection_, window_, atoms_.stamp, deadline, held_, &now) ||
        !TakeSelection(connection_, window_, atoms_.clipboard, now))
        return false;
    since_ = now;
    served_ = std::move(image);
    return true;
}

std::shared_ptr<ServedImage> X11SelectionServer::Withdraw()
{
    return std::move(served_);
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

void X11SelectionServer::Answer(const xcb_selection_request_event_t* request)
{
    // Clients from before the conventions name no property: the target serves as one.
    const xcb_atom_t property = request->property != XCB_NONE ? request->property : request->target;
    // A request made before we took the clipboard is for an earlier owner. Server times wrap
    // after 49 days, hence the signed difference.
    const bool current =
        request->time == XCB_CURRENT_TIME || static_cast<int32_t>(request->time - since_) >= 0;
    bool served = false;
    if (served_ && current && request->owner == window_ && request->selection == atoms_.clipboard) {
        const Image& image = served_->image;
        if (request->target == atoms_.targets) {
            xcb_atom_t offered[4] = {atoms_.targets, atoms_.timestamp, atoms_.bmp, atoms_.png};
            const uint32_t count = HasPng(image) ? 4 : 3;
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request->requestor, property,
                                XCB_ATOM_ATOM, 32, count, offered);
            served = true;
        } else if (request->target == atoms_.timestamp) {
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request->requestor, property,
                                XCB_ATOM_INTEGER, 32, 1, &since_);
            served = true;
        } else if (request->target == atoms_.bmp) {
            Deliver(request->requestor, property, atoms_.bmp, image.file, image.size, served_);
            served = true;
        } else if (request->target == atoms_.png && HasPng(image)) {
            AnswerPng(*request, property, served_);
            return;
        }
    }
    NotifyRequestor(connection_, request, served ? property : XCB_NONE);
}

// Answered at once when the PNG is made; otherwise once it is, which the first request
// starts.
void X11SelectionServer::AnswerPng(const xcb_selection_request_event_t& request,
                                   xcb_atom_t property, const std::shared_ptr<ServedImage>& image)
{
    ServedPng& png = image->png;
    if (png.state == ServedPng::State::NotAsked) {
        auto encoding = std::make_unique<Encoding>();
        const Image& pixels = image->image;
        if (pixels.size - 54 > kPngEncodedAtOnce &&
            encoding->work.Start(pixels.file + 54, pixels.width, pixels.height)) {
            encoding->source = image;
            encodings_.push_back(std::move(encoding));
            png.state = ServedPng::State::Encoding;
        } else {
            // Small, or no thread to be had: made here.
            const bool made = EncodePng(pixels.file + 54, pixels.width, pixels.height, &png.bytes);
            png.state = made ? ServedPng::State::Made : ServedPng::State::Failed;
        }
    }
    if (png.state == ServedPng::State::Encoding) {
        for (const std::unique_ptr<Encoding>& encoding : encodings_) {
            if (&encoding->source->png == &png) {
                encoding->waiting.push_back(Encoding::Waiting{request, property, image});
                return;
            }
        }
    }
    const bool made = png.state == ServedPng::State::Made;
    if (made)
        Deliver(request.requestor, property, atoms_.png, png.bytes.data(), png.bytes.size(), image);
    NotifyRequestor(connection_, &request, made ? property : XCB_NONE);
}

void X11SelectionServer::PollEncodings(std::vector<struct pollfd>* polled) const
{
    for (const std::unique_ptr<Encoding>& encoding : encodings_)
        polled->push_back({encoding->work.Done(), POLLIN, 0});
}

void X11SelectionServer::FinishEncodings(const struct pollfd* polled, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (!polled[i].revents)
            continue;
        for (size_t at = 0; at < encodings_.size(); ++at) {
            if (encodings_[at]->work.Done() != polled[i].fd)
                continue;
            const std::unique_ptr<Encoding> done = std::move(encodings_[at]);
            encodings_.erase(encodings_.begin() + static_cast<std::ptrdiff_t>(at));
            ServedPng& png = done->source->png;
            const bool made = done->work.Finish(&png.bytes);
            png.state = made ? ServedPng::State::Made : ServedPng::State::Failed;
            for (const Encoding::Waiting& waiting : done->waiting)
                AnswerPng(waiting.request, waiting.property, waiting.image);
            break;
        }
    }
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

X11SelectionServer::Happened X11SelectionServer::Handle(const xcb_generic_event_t* event)
{
    switch (event->response_type & 0x7f) {
    case XCB_SELECTION_REQUEST:
        Answer(reinterpret_cast<const xcb_selection_request_event_t*>(event));
        break;
    case XCB_PROPERTY_NOTIFY:
        Continue(reinterpret_cast<const xcb_property_notify_event_t*>(event));
        break;
    case XCB_DESTROY_NOTIFY:
        Forget(reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window);
        break;
    case XCB_SELECTION_CLEAR: {
        const auto* clear = reinterpret_cast<const xcb_selection_clear_event_t*>(event);
        if (clear->owner == window_ && clear->selection == atoms_.clipboard && served_)
            return Happened::Lost;
        break;
    }
    default:
        break;  // errors about requestors that went away, and events we do not use
    }
    return Happened::Nothing;
}

void X11SelectionServer::AskOwner(int64_t deadline)
{
    if (asking_)
        xcb_discard_reply(connection_, ownerQuestion_.sequence);
    ownerQuestion_ = xcb_get_selection_owner(connection_, atoms_.clipboard);
    ownerDue_ = deadline;
    asking_ = true;
}

bool X11SelectionServer::OwnerAnswer(xcb_window_t* owner)
{
    if (!asking_)
        return false;
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(connection_, ownerQuestion_.sequence, &reply, &error)) {
        *owner = reply ? static_cast<xcb_get_selection_owner_reply_t*>(reply)->owner : XCB_NONE;
        free(reply);
        free(error);
    } else if (MonotonicMilliseconds() >= ownerDue_ || xcb_connection_has_error(connection_)) {
        xcb_discard_reply(connection_, ownerQuestion_.sequence);
        *owner = XCB_NONE;
    } else {
        return false;
    }
    asking_ = false;
    return true;
}

int64_t X11SelectionServer::DropStalled()
{
    const int64_t now = MonotonicMilliseconds();
    int64_t next = asking_ ? ownerDue_ : -1;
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

}  // namespace linux_platform
