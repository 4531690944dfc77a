// What the owner serves: the image a capture handed over and, once asked for, its PNG.
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

#include "platform/linux/clipboard_owner/image_receiver.h"

namespace linux_platform {

// The PNG of a served image, made when first asked for (png_encoding.h): most pastes want
// one format, and encoding takes time.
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

// An image without pixels has no PNG.
inline bool HasPng(const Image& image)
{
    return image.width > 0 && image.height > 0;
}

}  // namespace linux_platform
