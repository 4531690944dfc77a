#include "platform/linux/clipboard_helper/image_receiver.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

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

}  // namespace

bool ReceiveImage(int channel, int idleMs, Image* image)
{
    *image = Image();
    uint8_t headers[kHeaders];
    if (!ReadFully(channel, headers, kHeaders, idleMs))
        return false;
    const uint32_t size = Read32(headers + 2);
    const int32_t width = static_cast<int32_t>(Read32(headers + 18));
    const int32_t height = static_cast<int32_t>(Read32(headers + 22));
    const bool valid =
        headers[0] == 'B' && headers[1] == 'M' && size <= INT32_MAX &&
        Read32(headers + 10) == kHeaders && Read32(headers + 14) == 40 && width >= 0 &&
        height >= 0 && headers[28] == 32 && headers[29] == 0 && Read32(headers + 30) == 0 &&
        static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4 + kHeaders == size;
    if (!valid || !MapHugeBlock(size, &image->storage))
        return false;
    // The caller sends the headers before it reads the pixels: there is time to fault the
    // memory in before they come.
    PrefaultHugeBlock(image->storage);
    uint8_t* file = image->storage.bytes;
    memcpy(file, headers, kHeaders);
    if (!ReadFully(channel, file + kHeaders, size - kHeaders, idleMs)) {
        ReleaseImage(image);
        return false;
    }
    image->file = file;
    image->size = size;
    image->width = static_cast<uint32_t>(width);
    image->height = static_cast<uint32_t>(height);
    return true;
}

void ReleaseImage(Image* image)
{
    UnmapHugeBlock(&image->storage);
    *image = Image();
}

}  // namespace linux_platform
