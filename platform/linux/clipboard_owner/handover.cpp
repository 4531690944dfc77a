#include "platform/linux/clipboard_owner/handover.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <utility>

#include "platform/linux/clipboard_owner/image_release.h"
#include "platform/linux/clipboard_shared/clipboard_protocol.h"
#include "platform/linux/clipboard_shared/owner_socket.h"

namespace linux_platform {

namespace {

// The same pixels as `source`'s, in `copy`.
std::shared_ptr<ServedImage> Replacement(const ServedImage& source, ImageMemory* copy)
{
    auto replaced = std::make_shared<ServedImage>();
    replaced->image.file = copy->bytes;
    replaced->image.size = source.image.size;
    replaced->image.width = source.image.width;
    replaced->image.height = source.image.height;
    replaced->image.storage = std::move(*copy);
    replaced->png = source.png;
    return replaced;
}

// An image that nobody else reads any more goes, its memory freed on a thread when large.
void ReleaseImageSoon(std::shared_ptr<ServedImage>* image)
{
    if (*image && image->use_count() == 1)
        ReleaseSoon(&(*image)->image.storage);
    image->reset();
}

}  // namespace

Handover::Handover(UniqueDescriptor listener) : listener_(std::move(listener)) {}

Handover::~Handover()
{
    End();
}

int64_t Handover::Deadline() const
{
    return receiving_ ? incoming_.Deadline() : -1;
}

void Handover::Accept(bool open)
{
    UniqueDescriptor accepted = AcceptCaller(listener_.Get());
    if (!accepted.Valid() || !open)
        return;
    End();
    caller_ = std::move(accepted);
}

bool Handover::Tell(char byte)
{
    return send(caller_.Get(), &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1;
}

Handover::Heard Handover::Hear()
{
    if (receiving_) {
        switch (incoming_.Read()) {
        case IncomingImage::Progress::Waiting:
            return Heard::Nothing;
        case IncomingImage::Progress::Whole:
            return Heard::ImageWhole;
        case IncomingImage::Progress::Failed:
            return Heard::Gone;
        }
    }
    uint8_t byte = 0;
    uint8_t* into = taker_ ? &byte : notice_ + got_;
    const size_t room = taker_ ? 1 : sizeof notice_ - got_;
    const ssize_t got = recv(caller_.Get(), into, room, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return Heard::Nothing;
    // Nothing else may come before we have dropped our image.
    if (got <= 0 || taker_ || notice_[0] != kEmptyingByte)
        return Heard::Gone;
    got_ += static_cast<size_t>(got);
    if (got_ < sizeof notice_)
        return Heard::Nothing;
    uint32_t window = 0;
    memcpy(&window, notice_ + 1, sizeof window);
    taker_ = window;
    return taker_ && Tell(kAcceptedByte) ? Heard::Announced : Heard::Gone;
}

void Handover::Lost(std::shared_ptr<ServedImage> dropped)
{
    // A copy that is done but not yet taken up is the memory the caller's image can go into.
    struct pollfd copied = {copying_.Done(), POLLIN, 0};
    if (copied.fd >= 0 && poll(&copied, 1, 0) == 1) {
        if (std::shared_ptr<ServedImage> copy = AdoptCopy(dropped))
            dropped = std::move(copy);
    }
    if (copying_.Running() && copied_ == dropped)
        copying_.Cancel();  // not done in time for this caller: nobody wants it now
    ReleaseImageSoon(&dropped_);
    dropped_ = std::move(dropped);
}

bool Handover::Dropped()
{
    if (!caller_.Valid() || !Tell(kDroppedByte))
        return false;
    // Its memory may take the caller's image unless a transfer under way still reads it.
    ImageMemory spare;
    if (dropped_ && dropped_.use_count() == 1)
        spare = std::move(dropped_->image.storage);
    dropped_.reset();
    incoming_ = IncomingImage(caller_.Get(), std::move(spare), kCallerIdleLimitMs);
    receiving_ = true;
    return true;
}

std::shared_ptr<ServedImage> Handover::TakeImage()
{
    auto image = std::make_shared<ServedImage>();
    image->image = incoming_.TakeImage();
    return image;
}

bool Handover::Confirm()
{
    const bool heard = Tell(kReadyByte);
    End();
    return heard;
}

void Handover::End()
{
    caller_.Reset();
    got_ = 0;
    memset(notice_, 0, sizeof notice_);
    taker_ = 0;
    receiving_ = false;
    ReleaseImageSoon(&dropped_);
    ImageMemory spare = incoming_.TakeSpare();
    ReleaseSoon(&spare);
    incoming_ = IncomingImage();
}

std::shared_ptr<ServedImage> Handover::CopyToShared(const std::shared_ptr<ServedImage>& served)
{
    if (!served || served->image.storage.Shared())
        return nullptr;
    const Image& image = served->image;
    if (image.size <= kMemoryHandledAtOnce) {
        ImageMemory copy;
        if (!MakeImageMemory(image.size, true, &copy))
            return nullptr;
        memcpy(copy.bytes, image.file, image.size);
        return Replacement(*served, &copy);
    }
    if (!copying_.Running() && copying_.Start(image.file, image.size))
        copied_ = served;
    return nullptr;
}

std::shared_ptr<ServedImage> Handover::AdoptCopy(const std::shared_ptr<ServedImage>& served)
{
    ImageMemory copy;
    const bool made = copying_.Finish(&copy);
    const std::shared_ptr<ServedImage> source = std::move(copied_);
    if (!made)
        return nullptr;
    if (!source || source != served) {
        ReleaseSoon(&copy);
        return nullptr;
    }
    return Replacement(*source, &copy);
}

}  // namespace linux_platform
