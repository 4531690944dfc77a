// The pixel conversion split among threads gives exactly the bytes of the conversion on one
// thread: every row once, in its place, whatever the split.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "platform/linux/display/pixel_format.h"

namespace {

using linux_platform::ConvertRows;
using linux_platform::ConvertRowsInParallel;
using linux_platform::PixelFormat;
using linux_platform::RowBytes;

struct Frame {
    const char* name;
    PixelFormat format;
    int width;
    int height;
};

// Frames of every shape the split meets: many rows, odd rows, fewer rows than threads.
const Frame kFrames[] = {
    {"rgb32_4k", {32, 32, false, 0x00FF0000, 0x0000FF00, 0x000000FF}, 3840, 2160},
    {"rgb565_odd_rows", {16, 32, false, 0xF800, 0x07E0, 0x001F}, 3001, 1999},
    {"three_very_long_rows", {32, 32, true, 0x00FF0000, 0x0000FF00, 0x000000FF}, 1 << 21, 3},
    {"small", {32, 32, false, 0x00FF0000, 0x0000FF00, 0x000000FF}, 64, 48},
};

TEST(ParallelConversion, GivesTheBytesOfTheConversionOnOneThread)
{
    for (const Frame& frame : kFrames) {
        SCOPED_TRACE(frame.name);
        const size_t stride = RowBytes(frame.format, frame.width);
        std::vector<uint8_t> source(stride * frame.height);
        uint32_t seed = 12345;
        for (uint8_t& byte : source) {
            seed = seed * 1103515245u + 12345u;
            byte = static_cast<uint8_t>(seed >> 24);
        }
        // Bottom row first, as the pixel read walks the rows.
        const uint8_t* last = source.data() + stride * (frame.height - 1);
        const ptrdiff_t up = -static_cast<ptrdiff_t>(stride);
        const size_t outBytes = static_cast<size_t>(frame.width) * 4 * frame.height;
        std::vector<uint8_t> expected(outBytes);
        ConvertRows(frame.format, last, up, frame.width, frame.height, expected.data());
        for (const int threads : {1, 2, 3, 6, 64}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            std::vector<uint8_t> split(outBytes, 0xAB);
            ConvertRowsInParallel(frame.format, last, up, frame.width, frame.height, split.data(),
                                  threads);
            EXPECT_TRUE(split == expected);
        }
    }
}

// No source reads as black, as on one thread.
TEST(ParallelConversion, NoSourceIsBlack)
{
    const PixelFormat format = {32, 32, false, 0x00FF0000, 0x0000FF00, 0x000000FF};
    std::vector<uint8_t> out(size_t{3840} * 4 * 2160, 0xAB);
    ConvertRowsInParallel(format, nullptr, 0, 3840, 2160, out.data(), 6);
    EXPECT_EQ(std::vector<uint8_t>(out.size(), 0), out);
}

}  // namespace
