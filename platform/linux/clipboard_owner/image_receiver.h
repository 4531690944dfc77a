// The owner's copy of the image, as the caller hands it over (see clipboard_protocol.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/linux/clipboard_shared/image_memory.h"

namespace linux_platform {

// Move-only: its memory is given back when it goes.
struct Image {
    const uint8_t* file = nullptr;  // the whole bitmap file
    size_t size = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    ImageMemory storage;
};

// Reads the bitmap file from `channel` until the size its header gives has arrived, into
// memory of our own. False, with nothing kept, when the header is not the layout the capture
// writes (so that no size in it can lead a read astray), when the stream ends short, or when
// nothing comes for `idleMs` at a time.
bool ReceiveImage(int channel, int idleMs, Image* image);

// Reads the file's headers from `channel`, then the pixels, in one of two ways (see
// image_memory.h): when `spare` is shared memory of the file's size, the caller writes them
// into it (and `spare` is used up); otherwise they come through the socket into new memory
// (private, or shared when the image is large, which a spare of another size is first
// released for). A spare left over is for the owner to release once it has answered:
// freeing a large one takes milliseconds that the caller need not wait for. False, with
// nothing kept, as above, or when the caller does not say in time that it has written them.
bool ReceiveNextImage(int channel, int idleMs, ImageMemory* spare, Image* image);

}  // namespace linux_platform
