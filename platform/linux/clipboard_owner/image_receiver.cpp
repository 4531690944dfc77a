#include "platform/linux/clipboard_owner/image_receiver.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <utility>

#include "platform/linux/clipboard_shared/clipboard_protocol.h"
#include "platform/linux/posix/clock.h"

namespace linux_platform {

namespace {

constexpr size_t kHeaders = 54;

uint32_t Read32(const uint8_t* at)
{
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// Reads exactly `size` bytes; false on end of file, an error, or a silence of `idleMs`.
bool ReadFully(int channel, uint8_t* out, size_t size, int idleMs)
{
    while (size > 0) {
        const ssize_t got = recv(channel, out, size, MSG_DONTWAIT);
        if (got > 0) {
            out += got;
            size -= static_cast<size_t>(got);
            continue;
        }
        if (got == 0)
            return false;  // the caller stopped short: it gave up, or it was killed
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return false;
        struct pollfd readable = {channel, POLLIN, 0};
        const int polled = poll(&readable, 1, idleMs);
        if (polled == 0 || (polled < 0 && errno != EINTR))
            return false;
    }
    return true;
}

// The two headers of a bitmap file of the one layout the capture writes, and the sizes they
// give; nothing else is taken, so that no size in them can lead a read or a write astray.
using Headers = BitmapHeaders;

// Fills in the sizes from the bytes; false for any other layout.
bool CheckHeaders(Headers* headers)
{
    const uint8_t* h = headers->bytes;
    const uint32_t size = Read32(h + 2);
    const int32_t width = static_cast<int32_t>(Read32(h + 18));
    const int32_t height = static_cast<int32_t>(Read32(h + 22));
    headers->size = size;
    headers->width = static_cast<uint32_t>(width);
    headers->height = static_cast<uint32_t>(height);
    return h[0] == 'B' && h[1] == 'M' && size <= INT32_MAX && Read32(h + 10) == kHeaders &&
           Read32(h + 14) == 40 && width >= 0 && height >= 0 && h[28] == 32 && h[29] == 0 &&
           Read32(h + 30) == 0 &&
           static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4 + kHeaders == size;
}

bool ReadHeaders(int channel, int idleMs, Headers* headers)
{
    return ReadFully(channel, headers->bytes, kHeaders, idleMs) && CheckHeaders(headers);
}

// The pixels are in `image->storage`; the headers go in before them, ours, written after the
// caller is done: the headers served are the ones checked. It is what we serve from now on.
void Complete(const Headers& headers, Image* image)
{
    memcpy(image->storage.bytes, headers.bytes, kHeaders);
    image->file = image->storage.bytes;
    image->size = headers.size;
    image->width = headers.width;
    image->height = headers.height;
}

// One byte with a descriptor attached, on a socket whose buffer is empty.
bool SendDescriptor(int channel, char byte, int descriptor)
{
    struct iovec data = {&byte, 1};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
    ssize_t sent;
    do
        sent = sendmsg(channel, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == 1;
}

}  // namespace

bool ReceiveImage(int channel, int idleMs, Image* image)
{
    *image = Image();
    Headers headers;
    // The memory is made before the pixels are read: the caller sends the headers first, so
    // this happens while it converts and sends the pixels.
    if (!ReadHeaders(channel, idleMs, &headers) || !MakeImageMemory(headers.size, &image->storage))
        return false;
    if (!ReadFully(channel, image->storage.bytes + kHeaders, headers.size - kHeaders, idleMs)) {
        *image = Image();
        return false;
    }
    Complete(headers, image);
    return true;
}

IncomingImage::IncomingImage(int channel, ImageMemory spare, int idleMs)
    : channel_(channel),
      idleMs_(idleMs),
      deadline_(MonotonicMilliseconds() + idleMs),
      spare_(std::move(spare))
{
}

IncomingImage::Progress IncomingImage::Read()
{
    // A large image streams in for a while: the owner's loop gets a turn between slices.
    constexpr size_t kSlice = 4 << 20;
    size_t budget = kSlice;
    for (;;) {
        uint8_t* into = nullptr;
        size_t room = 0;
        switch (step_) {
        case Step::Headers:
            into = headers_.bytes + got_;
            room = kHeaders - got_;
            break;
        case Step::Pixels:
            into = image_.storage.bytes + kHeaders + got_;
            room = headers_.size - kHeaders - got_;
            break;
        case Step::Written:
            into = &written_;
            room = 1 - got_;
            break;
        case Step::Whole:
            return Progress::Whole;
        case Step::Failed:
            return Progress::Failed;
        }
        if (room == 0) {
            Advance();
            continue;
        }
        if (budget == 0)
            return Progress::Waiting;
        const ssize_t got = recv(channel_, into, room < budget ? room : budget, MSG_DONTWAIT);
        if (got > 0) {
            got_ += static_cast<size_t>(got);
            budget -= static_cast<size_t>(got);
            deadline_ = MonotonicMilliseconds() + idleMs_;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN)
            return Progress::Waiting;
        Fail();  // the caller stopped short: it gave up, or it was killed
    }
}

// The step in hand is complete: the next one begins.
void IncomingImage::Advance()
{
    got_ = 0;
    if (step_ == Step::Pixels || step_ == Step::Written) {
        if (step_ == Step::Written && written_ != kWrittenByte) {
            Fail();
            return;
        }
        Complete(headers_, &image_);
        step_ = Step::Whole;
        return;
    }
    if (!CheckHeaders(&headers_)) {
        Fail();
        return;
    }
    // Only memory of the caller's last image is written by the caller: its pages are in
    // place. Fresh memory is written here, through the socket.
    if (spare_.size == headers_.size) {
        image_.storage = std::move(spare_);
        step_ = Step::Written;
        if (!SendDescriptor(channel_, kMemoryByte, image_.storage.fd.Get()))
            Fail();
        return;
    }
    // Of no use to an image of another size, and not to be held beside it.
    spare_ = ImageMemory();
    step_ = Step::Pixels;
    if (!MakeImageMemory(headers_.size, &image_.storage) ||
        send(channel_, &kStreamByte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1)
        Fail();
}

void IncomingImage::Fail()
{
    image_ = Image();
    step_ = Step::Failed;
}

Image IncomingImage::TakeImage()
{
    if (step_ != Step::Whole)
        return Image();
    step_ = Step::Failed;  // given away
    return std::move(image_);
}

}  // namespace linux_platform
