// The picture the stub portal hands out, shared by the stub and the tests that check it.
#pragma once

#include <stdint.h>

#include <string>

namespace testing_portal {

// The colour at (x, y), 0x00RRGGBB: neighbouring pixels and the three channels all differ.
uint32_t PortalPixel(int x, int y);

// Writes the picture as a PNG of 8 bits a channel, with an alpha channel that varies (which a
// capture must drop) or without one, interlaced (Adam7) if asked. False when it cannot be
// written.
bool WritePatternPng(const std::string& path, int width, int height, bool alpha,
                     bool interlaced = false);

// Writes a black picture of `width` x `height` with alpha, of 8 or 16 bits a channel, whose
// pixels a decoder must inflate in full, though the file holds as little of them as deflate
// allows.
// False when it cannot be written.
bool WriteBlackPng(const std::string& path, uint32_t width, uint32_t height, int bitDepth);

// Writes a black picture of one pixel with a comment of `letters` letters, compressed as far
// as deflate allows. False when it cannot be written.
bool WriteLongCommentPng(const std::string& path, uint64_t letters);

}  // namespace testing_portal
