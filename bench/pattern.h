// The picture bench_paint puts on the screen and bench_png encodes: it differs from pixel to
// pixel, row to row and column to column, so that a swapped channel, a flipped or shifted row,
// or a stale buffer cannot pass the pixel comparison.
#pragma once

#include <cstdint>

// 0xRRGGBB at (x, y): smooth gradients with noise on top; red follows x, green follows y, blue
// both.
inline uint32_t PatternPixel(uint32_t x, uint32_t y)
{
    uint32_t h = x * 0x9E3779B1u ^ y * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    const uint32_t red = (x / 8 + (h & 0x3F)) & 0xFF;
    const uint32_t green = (y / 8 + ((h >> 8) & 0x3F)) & 0xFF;
    const uint32_t blue = ((x + y) / 16 + (h >> 24)) & 0xFF;
    return red << 16 | green << 8 | blue;
}
