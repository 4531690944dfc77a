// What the owner serves: the image a capture handed over, in the memory file it came in, and,
// once asked for, its PNG (png_maker.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "platform/linux/owner/image_memory.h"
#include "platform/linux/owner/owner_messages.h"

namespace linux_platform {

// Move-only: its memory is given back when it goes.
struct Image {
    const uint8_t* file = nullptr;  // the whole bitmap file, in `storage`
    size_t size = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    ImageMemory storage;
};

// The image of an Image message (owner_messages.h): its headers checked to be the one layout
// the capture writes (so that no size in them can lead a read astray), its memory file mapped
// with room for the pixels from the offset given on, and the headers put in before them, ours
// as checked. False, with nothing kept, for anything else.
bool TakeImage(OwnerMessage* message, Image* image);

// The PNG of a served image, made when first asked for: most pastes want one format, and
// encoding takes time.
struct ServedPng {
    enum class State { NotAsked, Encoding, Made, Failed };
    State state = State::NotAsked;
    std::vector<uint8_t> bytes;
};

// Shared with the transfers under way, which finish with what they started with when a new
// image replaces it.
struct ServedImage {
    Image image;
    ServedPng png;
};

}  // namespace linux_platform
