// The owner's copy of the image, as the caller streams it in (see clipboard_protocol.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/linux/huge_block.h"

namespace linux_platform {

struct Image {
    const uint8_t* file = nullptr;  // the whole bitmap file
    size_t size = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    HugeBlock storage;
};

// Reads the bitmap file from `channel` until the size its header gives has arrived, into
// memory of our own in huge pages. False, with nothing kept, when the header is not the
// layout the capture writes (so that no size in it can lead a read astray), when the stream
// ends short, or when nothing comes for `idleMs` at a time.
bool ReceiveImage(int channel, int idleMs, Image* image);

void ReleaseImage(Image* image);

}  // namespace linux_platform
