/*
 * Accepts an image from a capture's message: the headers are checked first, then the shared memory
 * is mapped and the headers are copied in right before the pixels. The result is one contiguous
 * bitmap file, whose mapping the Image keeps. On failure the Image stays empty.
 */
#include "platform/linux/owner/served_image.h"

#include <string.h>

#include <utility>

namespace linux_platform {

namespace {

uint32_t Read32(const uint8_t* at)
{
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// The sizes the headers give, for the one layout the capture writes; false for any other.
bool CheckHeaders(const uint8_t* h, uint32_t* size, uint32_t* width, uint32_t* height)
{
    *size = Read32(h + 2);
    const int32_t w = static_cast<int32_t>(Read32(h + 18));
    // Read as signed, since a bitmap with its top row first has a negative height; the check below
    // refuses it.
    const int32_t ht = static_cast<int32_t>(Read32(h + 22));
    *width = static_cast<uint32_t>(w);
    *height = static_cast<uint32_t>(ht);
    // The product is taken in 64 bits, where even two sides of 2^31 - 1 do not overflow. The size
    // must match exactly: 2 x 3 pixels need 24 bytes plus the headers.
    return h[0] == 'B' && h[1] == 'M' && *size <= INT32_MAX &&
           Read32(h + 10) == kBitmapHeadersBytes && Read32(h + 14) == 40 && w >= 0 && ht >= 0 &&
           h[28] == 32 && h[29] == 0 && Read32(h + 30) == 0 &&
           static_cast<uint64_t>(w) * static_cast<uint64_t>(ht) * 4 + kBitmapHeadersBytes == *size;
}

}  // namespace

bool TakeImage(OwnerMessage* message, Image* image)
{
    *image = Image();
    uint32_t size = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    const uint64_t offset = message->pixelOffset;
    // The offset must leave room for the headers in front of the pixels, and its upper limit keeps
    // the sum below from overflowing.
    if (!CheckHeaders(message->headers, &size, &width, &height) || offset < kBitmapHeadersBytes ||
        offset > UINT32_MAX)
        return false;
    // For those 24 bytes of pixels at offset 4096, the mapping must reach 4120.
    const uint64_t end = offset + (size - kBitmapHeadersBytes);
    ImageMemory memory;
    if (!MapImageMemory(std::move(message->memory), static_cast<size_t>(end), false, &memory))
        return false;
    uint8_t* file = memory.Bytes() + (offset - kBitmapHeadersBytes);
    memcpy(file, message->headers, kBitmapHeadersBytes);
    image->file = file;
    image->size = size;
    image->width = width;
    image->height = height;
    image->storage = std::move(memory);
    return true;
}

}  // namespace linux_platform
