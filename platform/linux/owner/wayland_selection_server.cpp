#include "platform/linux/owner/wayland_selection_server.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <utility>

#include "platform/linux/process/clock.h"

namespace linux_platform {

namespace {

// A paste that has taken nothing for this long is dropped: its reader is stuck or gone.
constexpr int64_t kStalledTransferMs = 5000;
// Written at a time, so that one paste does not keep the loop from the others for long.
constexpr size_t kPieceBytes = 1 << 20;
// Pastes kept while a capture holds the clipboard, at most: a flood beyond is refused.
constexpr size_t kMostWaiting = 256;

constexpr char kBmpType[] = "image/bmp";
constexpr char kPngType[] = "image/png";

}  // namespace

// A paste under way: the rest of the bytes go into the reader's descriptor as it takes them.
struct WaylandSelectionServer::Transfer {
    UniqueDescriptor fd;
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t sent = 0;
    int64_t lastProgress = 0;
    std::shared_ptr<ServedImage> keep;  // what `data` points into

    // Writes what the reader takes now; false once the transfer is over (done, or the reader
    // went).
    bool Pump()
    {
        while (sent < size) {
            const size_t left = size - sent;
            const ssize_t written =
                write(fd.Get(), data + sent, left < kPieceBytes ? left : kPieceBytes);
            if (written > 0) {
                sent += static_cast<size_t>(written);
                lastProgress = MonotonicMilliseconds();
                continue;
            }
            if (written < 0 && errno == EINTR)
                continue;
            return written < 0 && errno == EAGAIN;
        }
        return false;
    }
};

// A paste that came while a capture held the clipboard.
struct WaylandSelectionServer::Waiting {
    std::string type;
    UniqueDescriptor reader;
};

// A paste of the PNG of `image`, which is being made.
struct WaylandSelectionServer::PngWaiting {
    UniqueDescriptor reader;
    std::shared_ptr<ServedImage> image;
};

const zwlr_data_control_source_v1_listener WaylandSelectionServer::kListener = {Sent, Cancelled};

WaylandSelectionServer::WaylandSelectionServer(wl_display* display,
                                               zwlr_data_control_manager_v1* manager, wl_seat* seat,
                                               PngMaker* png)
    : display_(display), manager_(manager), seat_(seat), png_(*png)
{
}

WaylandSelectionServer::~WaylandSelectionServer() = default;

bool WaylandSelectionServer::Start()
{
    return device_.Make(manager_, seat_);
}

bool WaylandSelectionServer::RoundTrip()
{
    if (wl_display_roundtrip(display_) < 0)
        failed_ = true;
    return !failed_;
}

// A new source becomes the seat's selection; the one before, if any, stays until the
// compositor has said that it is replaced, so that a paste it sent meanwhile is answered.
bool WaylandSelectionServer::SetSource()
{
    Source made(zwlr_data_control_manager_v1_create_data_source(manager_));
    if (!made || zwlr_data_control_source_v1_add_listener(made.Get(), &kListener, this) != 0)
        return false;
    zwlr_data_control_source_v1_offer(made.Get(), kPngType);
    zwlr_data_control_source_v1_offer(made.Get(), kBmpType);
    zwlr_data_control_device_v1_set_selection(device_.Get(), made.Get());
    if (source_)
        superseded_.push_back(std::move(source_));
    source_ = std::move(made);
    sourceServed_ = false;
    lost_ = false;
    // Once the compositor has handled it, the selection is ours, unless another client set
    // one after it already.
    return RoundTrip() && source_ && !device_.Finished();
}

bool WaylandSelectionServer::Claim(int64_t, std::shared_ptr<ServedImage>* dropped)
{
    *dropped = std::move(served_);
    served_.reset();
    holding_ = true;
    if (source_ && !lost_)
        return true;  // the pastes that come from now on wait: no word to the compositor
    if (SetSource())
        return true;
    holding_ = false;
    return false;
}

bool WaylandSelectionServer::Offer(std::shared_ptr<ServedImage> image, int64_t)
{
    served_.reset();
    // A source that served an image before is replaced, so that the seat's watchers see a new
    // selection; one claimed for this image only just now announced it already.
    if (!source_ || lost_ || sourceServed_) {
        if (!SetSource())
            return false;
    }
    served_ = std::move(image);
    sourceServed_ = true;
    return true;
}

void WaylandSelectionServer::Release()
{
    holding_ = false;
    std::vector<Waiting> waiting = std::move(waiting_);
    waiting_.clear();
    for (Waiting& paste : waiting)
        Answer(paste.type.c_str(), std::move(paste.reader));
    wl_display_flush(display_);
}

std::shared_ptr<ServedImage> WaylandSelectionServer::Withdraw()
{
    std::shared_ptr<ServedImage> was = std::move(served_);
    served_.reset();
    // Destroyed, the source stops being the selection if it still is, and leaves another
    // client's alone.
    source_.Reset();
    superseded_.clear();
    sourceServed_ = false;
    wl_display_flush(display_);
    return was;
}

void WaylandSelectionServer::Send(const uint8_t* data, size_t size,
                                  const std::shared_ptr<ServedImage>& keep, UniqueDescriptor reader)
{
    const int flags = fcntl(reader.Get(), F_GETFL);
    if (flags < 0 || fcntl(reader.Get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return;
    Transfer transfer;
    transfer.fd = std::move(reader);
    transfer.data = data;
    transfer.size = size;
    transfer.keep = keep;
    transfer.lastProgress = MonotonicMilliseconds();
    if (transfer.Pump())
        transfers_.push_back(std::move(transfer));
}

// A reader closed at once gets nothing: there is no such type, or nothing to give.
void WaylandSelectionServer::Answer(const char* type, UniqueDescriptor reader)
{
    if (holding_) {
        if (waiting_.size() < kMostWaiting)
            waiting_.push_back(Waiting{type, std::move(reader)});
        return;
    }
    if (!served_)
        return;
    const Image& image = served_->image;
    if (strcmp(type, kBmpType) == 0) {
        Send(image.file, image.size, served_, std::move(reader));
    } else if (strcmp(type, kPngType) == 0 && HasPng(image)) {
        png_.Want(served_);
        if (served_->png.state == ServedPng::State::Encoding)
            pngWaiting_.push_back(PngWaiting{std::move(reader), served_});
        else if (served_->png.state == ServedPng::State::Made)
            Send(served_->png.bytes.data(), served_->png.bytes.size(), served_, std::move(reader));
    }
}

void WaylandSelectionServer::PngDone(const std::shared_ptr<ServedImage>& image)
{
    for (size_t i = 0; i < pngWaiting_.size();) {
        if (pngWaiting_[i].image != image) {
            ++i;
            continue;
        }
        UniqueDescriptor reader = std::move(pngWaiting_[i].reader);
        pngWaiting_.erase(pngWaiting_.begin() + static_cast<std::ptrdiff_t>(i));
        if (image->png.state == ServedPng::State::Made)
            Send(image->png.bytes.data(), image->png.bytes.size(), image, std::move(reader));
    }
    wl_display_flush(display_);
}

void WaylandSelectionServer::Sent(void* data, zwlr_data_control_source_v1*, const char* type,
                                  int32_t fd)
{
    static_cast<WaylandSelectionServer*>(data)->Answer(type, UniqueDescriptor(fd));
}

void WaylandSelectionServer::Cancelled(void* data, zwlr_data_control_source_v1* source)
{
    auto* self = static_cast<WaylandSelectionServer*>(data);
    if (source == self->source_.Get()) {
        // Another client's selection: nothing more is served.
        self->source_.Reset();
        self->served_.reset();
        self->lost_ = true;
        return;
    }
    for (size_t i = 0; i < self->superseded_.size(); ++i) {
        if (self->superseded_[i].Get() == source) {
            self->superseded_.erase(self->superseded_.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

void WaylandSelectionServer::Poll(std::vector<struct pollfd>* polled)
{
    // Events already read are handled first: the library reads no more while any wait.
    while (!failed_ && wl_display_prepare_read(display_) != 0) {
        if (wl_display_dispatch_pending(display_) < 0)
            failed_ = true;
    }
    reading_ = !failed_;
    bool unsent = false;
    if (!failed_ && wl_display_flush(display_) < 0) {
        unsent = errno == EAGAIN;
        failed_ = !unsent;
    }
    if (device_.Finished() && source_)
        Cancelled(this, source_.Get());  // the seat went away, and the selection with it
    polled->push_back(
        {wl_display_get_fd(display_), static_cast<short>(POLLIN | (unsent ? POLLOUT : 0)), 0});
    for (const Transfer& transfer : transfers_)
        polled->push_back({transfer.fd.Get(), POLLOUT, 0});
    polledTransfers_ = transfers_.size();
}

SelectionServer::Happened WaylandSelectionServer::Dispatch(const struct pollfd* polled,
                                                           size_t count)
{
    if (reading_) {
        reading_ = false;
        if (count > 0 && (polled[0].revents & (POLLIN | POLLERR | POLLHUP))) {
            if (wl_display_read_events(display_) < 0)
                failed_ = true;
        } else {
            wl_display_cancel_read(display_);
        }
    }
    // The transfers polled are the first ones: those started since came after them, and were
    // written to as they came.
    const size_t polledHere = count > 0 && polledTransfers_ < count ? polledTransfers_ : 0;
    for (size_t i = polledHere; i-- > 0;) {
        if (polled[i + 1].revents && !transfers_[i].Pump())
            transfers_.erase(transfers_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    polledTransfers_ = 0;
    if (!failed_ && wl_display_dispatch_pending(display_) < 0)
        failed_ = true;
    if (failed_)
        return Happened::Failed;
    if (lost_) {
        lost_ = false;
        return Happened::Lost;
    }
    return Happened::Nothing;
}

int64_t WaylandSelectionServer::DropStalled()
{
    const int64_t now = MonotonicMilliseconds();
    int64_t next = -1;
    for (size_t i = transfers_.size(); i-- > 0;) {
        const int64_t due = transfers_[i].lastProgress + kStalledTransferMs;
        if (due <= now) {
            transfers_.erase(transfers_.begin() + static_cast<std::ptrdiff_t>(i));
        } else if (next < 0 || due < next) {
            next = due;
        }
    }
    return next;
}

void WaylandSelectionServer::Finish()
{
    wl_display_flush(display_);
}

}  // namespace linux_platform
