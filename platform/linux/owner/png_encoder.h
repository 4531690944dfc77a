// PNG from the bitmap file's pixels, made by the clipboard owner only when a requestor asks.
#pragma once

#include <stdint.h>

#include <vector>

namespace linux_platform {

// Encodes `width` x `height` pixels of 32 bits (blue, green, red, unused; bottom row first,
// rows of width x 4 bytes) as an 8-bit RGB PNG (colour type 2), top row first. False when
// either side is zero or memory runs out.
bool EncodePng(const uint8_t* pixels, uint32_t width, uint32_t height, std::vector<uint8_t>* png);

}  // namespace linux_platform
