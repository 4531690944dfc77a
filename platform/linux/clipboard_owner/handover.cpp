/*
 * Takes one caller at a time through a fixed exchange: Accept adopts the connection, Hear gathers
 * and answers the notice, Dropped switches Hear over to reading the image, and TakeImage followed
 * by Confirm completes the call. The members taker_ and receiving_ record how far the call has
 * come, and End returns them to the start. Lost must come before Dropped if the old image's memory
 * is to be reused.
 */
#include "platform/linux/clipboard_owner/handover.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <utility>

#include "platform/linux/clipboard_shared/clipboard_protocol.h"
#include "platform/linux/clipboard_shared/owner_socket.h"

namespace linux_platform {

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
    // Accepting comes before this test so that a caller turned away leaves the listener's queue;
    // left there, it would keep the descriptor readable and poll() would return at once.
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
    // The notice may come in parts: after 2 bytes, the next read asks for 3 at notice_ + 2. Once
    // it is whole, a single byte is enough to notice a close or stray data.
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
    dropped_ = std::move(dropped);
}

bool Handover::Dropped()
{
    if (!caller_.Valid() || !Tell(kDroppedByte))
        return false;
    // Its memory may take the caller's image unless a transfer under way still reads it.
    ImageMemory spare;
    // A count of one means dropped_ is the last reference; otherwise spare stays empty.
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
    // Sent before End, which closes the socket.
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
    dropped_.reset();
    incoming_ = IncomingImage();
}

}  // namespace linux_platform
