// The Wayland backend's tables on their own: buffer formats into the screen's pixels, the
// flipped and turned buffers put upright, and the outputs placed on one screen.
#include <gtest/gtest.h>
#include <string.h>
#include <wayland-client.h>

#include <vector>

#include "platform/linux/display/pixel_format.h"
#include "platform/linux/wayland/wayland_outputs.h"
#include "platform/linux/wayland/wayland_screencopy.h"

namespace {

using linux_platform::ConvertRows;
using linux_platform::OutputGeometry;
using linux_platform::PixelFormat;
using linux_platform::PlaceOutputs;
using linux_platform::PutPixels;
using linux_platform::ScreenPart;
using linux_platform::ShmFormatPixels;
using linux_platform::ShmPicture;

// One pixel of red 0x12, green 0x34, blue 0x56 in each format, every unused bit set (alpha
// or padding: a capture must not pass it on), stored little-endian as wl_shm has it.
struct FormatCase {
    const char* name;
    uint32_t shm;
    int bytes;
    uint32_t value;
    uint32_t expected;  // 0x00RRGGBB
};

const FormatCase kFormats[] = {
    {"XRGB8888", WL_SHM_FORMAT_XRGB8888, 4, 0xFF123456u, 0x123456u},
    {"ARGB8888", WL_SHM_FORMAT_ARGB8888, 4, 0xFF123456u, 0x123456u},
    {"XBGR8888", WL_SHM_FORMAT_XBGR8888, 4, 0xFF563412u, 0x123456u},
    {"ABGR8888", WL_SHM_FORMAT_ABGR8888, 4, 0xFF563412u, 0x123456u},
    {"RGBX8888", WL_SHM_FORMAT_RGBX8888, 4, 0x123456FFu, 0x123456u},
    {"RGBA8888", WL_SHM_FORMAT_RGBA8888, 4, 0x123456FFu, 0x123456u},
    {"BGRX8888", WL_SHM_FORMAT_BGRX8888, 4, 0x563412FFu, 0x123456u},
    {"BGRA8888", WL_SHM_FORMAT_BGRA8888, 4, 0x563412FFu, 0x123456u},
    // 10 bits a channel: 0x12 << 2 | 3, 0x34 << 2 | 1, 0x56 << 2 | 2; the top 8 bits stay.
    {"XRGB2101010", WL_SHM_FORMAT_XRGB2101010, 4, 0xC0000000u | 0x4Bu << 20 | 0xD1u << 10 | 0x15Au,
     0x123456u},
    {"ARGB2101010", WL_SHM_FORMAT_ARGB2101010, 4, 0xC0000000u | 0x4Bu << 20 | 0xD1u << 10 | 0x15Au,
     0x123456u},
    {"XBGR2101010", WL_SHM_FORMAT_XBGR2101010, 4, 0xC0000000u | 0x15Au << 20 | 0xD1u << 10 | 0x4Bu,
     0x123456u},
    {"ABGR2101010", WL_SHM_FORMAT_ABGR2101010, 4, 0xC0000000u | 0x15Au << 20 | 0xD1u << 10 | 0x4Bu,
     0x123456u},
    {"RGB888", WL_SHM_FORMAT_RGB888, 3, 0x123456u, 0x123456u},
    {"BGR888", WL_SHM_FORMAT_BGR888, 3, 0x563412u, 0x123456u},
    // Narrow channels repeat their bits downwards: 5 bits 10000 give 0x84, 6 bits 100000 0x82.
    {"RGB565", WL_SHM_FORMAT_RGB565, 2, 0x1Fu << 11 | 0x20u << 5 | 0x10u, 0xFF8284u},
    {"BGR565", WL_SHM_FORMAT_BGR565, 2, 0x10u << 11 | 0x20u << 5 | 0x1Fu, 0xFF8284u},
    {"XRGB1555", WL_SHM_FORMAT_XRGB1555, 2, 0x8000u | 0x10u << 10 | 0x1Fu << 5 | 0x01u, 0x84FF08u},
    {"ARGB1555", WL_SHM_FORMAT_ARGB1555, 2, 0x8000u | 0x10u << 10 | 0x1Fu << 5 | 0x01u, 0x84FF08u},
};

void StoreLittleEndian(uint32_t value, int bytes, uint8_t* at)
{
    for (int i = 0; i < bytes; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t Rgb(const uint8_t* bgr0)
{
    return uint32_t{bgr0[2]} << 16 | uint32_t{bgr0[1]} << 8 | bgr0[0];
}

TEST(WaylandFormats, EveryReadableFormatGivesTheSameColours)
{
    for (const FormatCase& c : kFormats) {
        SCOPED_TRACE(c.name);
        PixelFormat format;
        ASSERT_TRUE(ShmFormatPixels(c.shm, &format));
        ASSERT_TRUE(linux_platform::IsSupported(format));
        EXPECT_EQ(format.bitsPerPixel, 8 * c.bytes);
        uint8_t pixel[4] = {};
        StoreLittleEndian(c.value, c.bytes, pixel);
        uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        ConvertRows(format, pixel, 0, 1, 1, out);
        EXPECT_EQ(Rgb(out), c.expected);
        EXPECT_EQ(out[3], 0);
    }
}

// Formats the conversion cannot read are refused, not read as something else.
TEST(WaylandFormats, OtherFormatsAreRefused)
{
    const uint32_t refused[] = {
        WL_SHM_FORMAT_C8,   WL_SHM_FORMAT_RGB332,        WL_SHM_FORMAT_YUYV,
        WL_SHM_FORMAT_NV12, WL_SHM_FORMAT_XRGB16161616F, WL_SHM_FORMAT_XRGB16161616,
        0x12345678u};
    for (uint32_t shm : refused) {
        SCOPED_TRACE(shm);
        PixelFormat format;
        EXPECT_FALSE(ShmFormatPixels(shm, &format));
    }
}

// A picture of 3 x 2 pixels numbered 1 to 6 in reading order as the output shows it.
constexpr int kWidth = 3, kHeight = 2;
constexpr uint32_t kShown[kHeight][kWidth] = {{1, 2, 3}, {4, 5, 6}};

// The screen's rows of `width` pixels back as the numbers they hold.
std::vector<uint32_t> Numbers(const std::vector<uint8_t>& screen)
{
    std::vector<uint32_t> numbers;
    for (size_t i = 0; i < screen.size(); i += 4)
        numbers.push_back(Rgb(&screen[i]));
    return numbers;
}

// A buffer bottom row first (y-inverted), with padding at each row's end, in XBGR8888.
TEST(WaylandFormats, YInvertedBuffersWithPaddedRowsArePutUpright)
{
    const size_t stride = 4 * kWidth + 8;
    std::vector<uint8_t> buffer(stride * kHeight, 0xEE);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)  // the number in blue, the third byte
            StoreLittleEndian(kShown[kHeight - 1 - y][x] << 16 | 0xFF000000u, 4,
                              &buffer[y * stride + 4 * x]);
    ShmPicture picture;
    picture.bytes = buffer.data();
    ASSERT_TRUE(ShmFormatPixels(WL_SHM_FORMAT_XBGR8888, &picture.format));
    picture.width = kWidth;
    picture.height = kHeight;
    picture.stride = stride;
    picture.yInvert = true;

    std::vector<uint8_t> screen(4 * kWidth * kHeight);
    ASSERT_TRUE(PutPixels(picture, WL_OUTPUT_TRANSFORM_NORMAL, 0, 0, ScreenPart{0, 0, 3, 2},
                          screen.data(), 4 * kWidth));
    EXPECT_EQ(Numbers(screen), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));

    // A buffer that starts one pixel in: the pixel before it is left as it was.
    std::vector<uint8_t> part(4 * 2 * 2, 0x77);
    ASSERT_TRUE(PutPixels(picture, WL_OUTPUT_TRANSFORM_NORMAL, 1, 0, ScreenPart{0, 0, 2, 2},
                          part.data(), 4 * 2));
    EXPECT_EQ(Numbers(part), (std::vector<uint32_t>{0x777777, 1, 0x777777, 4}));
}

// The same picture in a buffer turned a quarter and rows bottom first: the flag applies to
// the buffer as it lies, the turn is undone after it.
TEST(WaylandFormats, YInvertedTurnedBuffersArePutUpright)
{
    // An output turned 90 degrees keeps its buffer turned back: the picture's column x is
    // the buffer's row (kWidth - 1 - x), its row y the buffer's column y.
    const int bufferWidth = kHeight, bufferHeight = kWidth;
    std::vector<uint8_t> buffer(4 * bufferWidth * bufferHeight);
    for (int x = 0; x < kWidth; ++x)
        for (int y = 0; y < kHeight; ++y) {
            const int row = kWidth - 1 - x;
            const int stored = bufferHeight - 1 - row;  // y-inverted
            StoreLittleEndian(kShown[y][x], 4, &buffer[(stored * bufferWidth + y) * 4]);
        }
    ShmPicture picture;
    picture.bytes = buffer.data();
    ASSERT_TRUE(ShmFormatPixels(WL_SHM_FORMAT_XRGB8888, &picture.format));
    picture.width = bufferWidth;
    picture.height = bufferHeight;
    picture.stride = 4 * bufferWidth;
    picture.yInvert = true;

    std::vector<uint8_t> screen(4 * kWidth * kHeight);
    ASSERT_TRUE(PutPixels(picture, WL_OUTPUT_TRANSFORM_90, 0, 0, ScreenPart{0, 0, 3, 2},
                          screen.data(), 4 * kWidth));
    EXPECT_EQ(Numbers(screen), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
}

struct LayoutCase {
    const char* what;
    std::vector<OutputGeometry> outputs;  // the screen positions: where they must land
    int width, height;
};

OutputGeometry Output(int x, int y, int logicalWidth, int logicalHeight, int physicalWidth,
                      int physicalHeight, int screenX, int screenY)
{
    OutputGeometry o;
    o.logicalX = x;
    o.logicalY = y;
    o.logicalWidth = logicalWidth;
    o.logicalHeight = logicalHeight;
    o.physicalWidth = physicalWidth;
    o.physicalHeight = physicalHeight;
    o.screenX = screenX;
    o.screenY = screenY;
    return o;
}

TEST(WaylandLayout, OutputsArePlacedInPhysicalPixels)
{
    const LayoutCase cases[] = {
        {"one output", {Output(0, 0, 64, 48, 64, 48, 0, 0)}, 64, 48},
        {"one output away from the origin", {Output(-100, -50, 64, 48, 64, 48, 0, 0)}, 64, 48},
        {"one output at scale 2", {Output(0, 0, 32, 24, 64, 48, 0, 0)}, 64, 48},
        {"two at scale 2 side by side",
         {Output(0, 0, 32, 24, 64, 48, 0, 0), Output(32, 0, 32, 24, 64, 48, 64, 0)},
         128,
         48},
        {"scale 1 and scale 2 side by side",
         {Output(0, 0, 64, 48, 64, 48, 0, 0), Output(64, 0, 32, 24, 64, 48, 64, 0)},
         128,
         48},
        {"scale 1.5 twice",
         {Output(0, 0, 1280, 720, 1920, 1080, 0, 0),
          Output(1280, 0, 1280, 720, 1920, 1080, 1920, 0)},
         3840,
         1080},
        {"a gap between them: one pixel a logical unit",
         {Output(0, 0, 64, 48, 64, 48, 0, 0), Output(100, 10, 10, 10, 10, 10, 100, 10)},
         110,
         48},
        // Under a sparser output, a denser one's column is as wide as the denser one needs.
        {"scale 2 under scale 1",
         {Output(0, 0, 64, 48, 64, 48, 0, 0), Output(0, 48, 32, 24, 64, 48, 0, 48)},
         64,
         96},
        // An offset counts at the density of what lies across it: left of the second
        // output and above its top only the first lies, one pixel a logical unit (the
        // README's example).
        {"scale 2 beside scale 1, placed lower",
         {Output(0, 0, 1280, 800, 1280, 800, 0, 0),
          Output(1280, 100, 1280, 800, 2560, 1600, 1280, 100)},
         3840,
         1700},
        {"above and left of the origin",
         {Output(-64, -48, 64, 48, 64, 48, 0, 0), Output(0, 0, 64, 48, 64, 48, 64, 48)},
         128,
         96},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<OutputGeometry> placed = c.outputs;
        for (OutputGeometry& o : placed)
            o.screenX = o.screenY = -1;
        int width = 0, height = 0;
        ASSERT_TRUE(PlaceOutputs(&placed, &width, &height));
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        for (size_t i = 0; i < placed.size(); ++i) {
            EXPECT_EQ(placed[i].screenX, c.outputs[i].screenX) << "output " << i;
            EXPECT_EQ(placed[i].screenY, c.outputs[i].screenY) << "output " << i;
        }
    }
}

TEST(WaylandLayout, NoScreenWithoutOutputsOrPastThirtyOneBits)
{
    int width = 0, height = 0;
    std::vector<OutputGeometry> none;
    EXPECT_FALSE(PlaceOutputs(&none, &width, &height));
    std::vector<OutputGeometry> empty = {Output(0, 0, 0, 48, 0, 48, 0, 0)};
    EXPECT_FALSE(PlaceOutputs(&empty, &width, &height));
    std::vector<OutputGeometry> huge = {Output(0, 0, 1 << 30, 10, 1 << 30, 10, 0, 0),
                                        Output(1 << 30, 0, 1 << 30, 10, 1 << 30, 10, 0, 0)};
    EXPECT_FALSE(PlaceOutputs(&huge, &width, &height));
}

}  // namespace
