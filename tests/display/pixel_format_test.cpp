// The conversion of a display's pixels into blue, green, red, zero, on synthetic images in
// every layout a server can state, both byte orders included (no big-endian server can be
// started here).
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "platform/linux/display/pixel_format.h"
#include "tests/support/test_display.h"

namespace {

using linux_platform::ConvertRows;
using linux_platform::PixelFormat;
using testing_x11::ToEightBits;

// The name serves as the test name suffix and as failure text. Entries of kLayouts need names of
// letters, digits and underscores, since gtest accepts nothing else in a parameter name; the
// refused layouts are only printed, so theirs may hold spaces.
struct Layout {
    const char* name;
    PixelFormat format;
};

// gtest finds this operator when it prints a parameter, so a failure shows the layout's name and
// not a dump of its bytes.
std::ostream& operator<<(std::ostream& out, const Layout& layout)
{
    return out << layout.name;
}

// Each format lists bits per pixel, row padding in bits, whether the most significant byte comes
// first, then the red, green and blue masks. Every entry must pass IsSupported, which the
// conversion test asserts first.
const Layout kLayouts[] = {
    {"depth24_32bpp_lsb", {32, 32, false, 0x00FF0000, 0x0000FF00, 0x000000FF}},
    {"depth24_32bpp_msb", {32, 32, true, 0x00FF0000, 0x0000FF00, 0x000000FF}},
    {"depth32_bgr_masks_lsb", {32, 32, false, 0x000000FF, 0x0000FF00, 0x00FF0000}},
    {"depth32_bgr_masks_msb", {32, 32, true, 0x000000FF, 0x0000FF00, 0x00FF0000}},
    {"depth30_lsb", {32, 32, false, 0x3FF00000, 0x000FFC00, 0x000003FF}},
    {"depth30_msb", {32, 32, true, 0x3FF00000, 0x000FFC00, 0x000003FF}},
    {"depth24_packed_lsb", {24, 32, false, 0x00FF0000, 0x0000FF00, 0x000000FF}},
    {"depth24_packed_msb", {24, 32, true, 0x00FF0000, 0x0000FF00, 0x000000FF}},
    {"depth16_565_lsb", {16, 32, false, 0xF800, 0x07E0, 0x001F}},
    {"depth16_565_msb", {16, 32, true, 0xF800, 0x07E0, 0x001F}},
    {"depth16_565_pad16", {16, 16, false, 0xF800, 0x07E0, 0x001F}},
    {"depth15_555_lsb", {16, 32, false, 0x7C00, 0x03E0, 0x001F}},
    {"depth15_555_msb", {16, 32, true, 0x7C00, 0x03E0, 0x001F}},
    {"depth8_332_in_16bpp", {16, 8, false, 0x00E0, 0x001C, 0x0003}},
};

// The precision of a channel is the number of bits set in its mask: 0x07E0 gives 6.
int Bits(uint32_t mask)
{
    return __builtin_popcount(mask);
}
// The lowest set bit is where the channel starts: 0x07E0 gives 5. The mask must not be zero, for
// which the builtin's result is undefined.
int Shift(uint32_t mask)
{
    return __builtin_ctz(mask);
}

// A synthetic image: channel values at the layout's precision, noise in every bit no channel
// uses and in the row padding, rows laid down as the server would.
struct Image {
    int width = 0;
    int height = 0;
    size_t stride = 0;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> rgb;  // the expected 0x00RRGGBB per pixel, top row first
};

Image MakeImage(const PixelFormat& format, int width, int height)
{
    Image image;
    image.width = width;
    image.height = height;
    const size_t padBits = static_cast<size_t>(format.scanlinePad);
    // Rounds the row's bits up to whole padding units, then turns them into bytes: 3 pixels of 24
    // bits padded to 32 are 72 bits, so 96, so 12 bytes.
    image.stride = (width * format.bitsPerPixel + padBits - 1) / padBits * padBits / 8;
    image.bytes.assign(image.stride * height, 0xC3);  // padding noise stays where not written
    const uint32_t masks[3] = {format.redMask, format.greenMask, format.blueMask};
    const uint32_t used = masks[0] | masks[1] | masks[2];
    const size_t pixelBytes = static_cast<size_t>(format.bitsPerPixel) / 8;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Bits outside the three masks carry noise, so a conversion that fails to mask them
            // off gives wrong colours. With 0x00FFFFFF in use this starts as 0x5A000000.
            uint32_t value = 0x5A5A5A5Au & ~used;
            uint32_t rgb = 0;
            for (int c = 0; c < 3; ++c) {
                const int bits = Bits(masks[c]);
                // Both ends of every channel's range, then values that differ everywhere.
                const uint32_t top = (1u << bits) - 1;
                // Column 0 alternates between zero on even rows and the channel's maximum on odd
                // ones. Elsewhere the product wraps as unsigned, and the shift applies before the
                // mask with top.
                const uint32_t channel = x == 0
                                             ? (y % 2 ? top : 0)
                                             : (x * 29 + y * 71 + c * 13) * 2654435761u >> 7 & top;
                value |= channel << Shift(masks[c]);
                // Channels are taken red first, so after three shifts red lies in bits 16 to 23
                // and blue in the lowest byte.
                rgb = rgb << 8 | ToEightBits(channel, bits);
            }
            // The guard keeps the shift below 32, where it would be undefined for a 32-bit value.
            if (format.bitsPerPixel < 32)
                value &= (1u << format.bitsPerPixel) - 1;
            uint8_t* at = &image.bytes[y * image.stride + x * pixelBytes];
            // Writes byte by byte, whatever the host's own order: a 24-bit 0x123456 becomes 56 34
            // 12 with the least significant byte first and 12 34 56 otherwise.
            for (size_t i = 0; i < pixelBytes; ++i)
                at[i] =
                    static_cast<uint8_t>(value >> (8 * (format.msbFirst ? pixelBytes - 1 - i : i)));
            image.rgb.push_back(rgb);
        }
    }
    return image;
}

// Lays the expected pixels out as the conversion must: four bytes each, no padding between rows.
// With bottomUp, output row 0 is the image's last row.
std::vector<uint8_t> Bgr0(const std::vector<uint32_t>& rgb, int width, int height, bool bottomUp)
{
    std::vector<uint8_t> out;
    for (int row = 0; row < height; ++row) {
        const int y = bottomUp ? height - 1 - row : row;
        for (int x = 0; x < width; ++x) {
            const uint32_t value = rgb[static_cast<size_t>(y) * width + x];
            out.push_back(static_cast<uint8_t>(value));
            out.push_back(static_cast<uint8_t>(value >> 8));
            out.push_back(static_cast<uint8_t>(value >> 16));
            out.push_back(0);
        }
    }
    return out;
}

class Conversion : public testing::TestWithParam<Layout> {};

TEST_P(Conversion, GivesBlueGreenRedZeroInEitherRowOrder)
{
    const PixelFormat& format = GetParam().format;
    ASSERT_TRUE(linux_platform::IsSupported(format));
    // Odd widths leave row padding; 37 pixels cover more than one vector's worth.
    for (int width : {1, 3, 37}) {
        SCOPED_TRACE("width " + std::to_string(width));
        const int height = 4;
        const Image image = MakeImage(format, width, height);
        // The pointers passed below step by the image's own stride, so it has to agree with the
        // library's row size.
        EXPECT_EQ(image.stride, linux_platform::RowBytes(format, width));

        // One byte past the end must stay as it was.
        std::vector<uint8_t> out(static_cast<size_t>(width) * 4 * height + 1, 0xEE);
        // Starts at the last row and steps backwards. The stride is made signed before it is
        // negated, as negating a size_t would wrap to a huge positive number.
        ConvertRows(format, image.bytes.data() + (height - 1) * image.stride,
                    -static_cast<ptrdiff_t>(image.stride), width, height, out.data());
        EXPECT_EQ(0xEE, out.back());
        // Drops the guard byte so that the sizes match in the comparison.
        out.pop_back();
        EXPECT_EQ(Bgr0(image.rgb, width, height, true), out);

        // Reuses the buffer that holds the bottom-up result, so rows left unwritten here would
        // show up in the wrong order.
        ConvertRows(format, image.bytes.data(), static_cast<ptrdiff_t>(image.stride), width, height,
                    out.data());
        EXPECT_EQ(Bgr0(image.rgb, width, height, false), out);
    }
}

// A null source with stride 0 must still fill all 40 bytes with zero; the 0xEE filling exposes any
// byte left untouched.
TEST_P(Conversion, NoPixelsReadAsBlack)
{
    std::vector<uint8_t> out(5 * 4 * 2, 0xEE);
    ConvertRows(GetParam().format, nullptr, 0, 5, 2, out.data());
    EXPECT_EQ(std::vector<uint8_t>(out.size(), 0), out);
}

INSTANTIATE_TEST_SUITE_P(Layouts, Conversion, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<Layout>& info) {
                             return std::string(info.param.name);
                         });

TEST(PixelFormat, RefusesLayoutsItCannotConvert)
{
    // Each entry breaks a single rule, so a check that goes missing shows up by name. The split
    // mask, for instance, overlaps nothing and fits the pixel, but has a gap in bits 16 to 19.
    const Layout refused[] = {
        {"8 bits a pixel", {8, 32, false, 0xE0, 0x1C, 0x03}},
        {"64-bit padding", {32, 64, false, 0xFF0000, 0xFF00, 0xFF}},
        {"no red", {32, 32, false, 0, 0xFF00, 0xFF}},
        {"overlapping masks", {32, 32, false, 0xFFFF00, 0xFF00, 0xFF}},
        {"split mask", {32, 32, false, 0xF0F000, 0x0F00, 0xFF}},
        {"mask beyond the pixel", {16, 32, false, 0x1F800, 0x07E0, 0x001F}},
    };
    for (const Layout& layout : refused)
        EXPECT_FALSE(linux_platform::IsSupported(layout.format)) << layout.name;
}

// At 24 bits a pixel, 4 pixels are exactly 96 bits, or 12 bytes, while a fifth makes 120 bits,
// padded to 128, or 16 bytes. Zero is the answer for a width that has no valid row size.
TEST(PixelFormat, RowsArePaddedToTheScanlineUnit)
{
    const PixelFormat packed = {24, 32, false, 0xFF0000, 0xFF00, 0xFF};
    EXPECT_EQ(4u, linux_platform::RowBytes(packed, 1));
    EXPECT_EQ(12u, linux_platform::RowBytes(packed, 4));
    EXPECT_EQ(16u, linux_platform::RowBytes(packed, 5));
    const PixelFormat wide = {32, 32, false, 0xFF0000, 0xFF00, 0xFF};
    EXPECT_EQ(0u, linux_platform::RowBytes(wide, int64_t{1} << 30));  // past 32 bits
    // Widths whose bit count would not fit in 64 bits.
    EXPECT_EQ(0u, linux_platform::RowBytes(wide, INT64_MAX));
    // The smallest width whose product with 24 exceeds INT64_MAX.
    EXPECT_EQ(0u, linux_platform::RowBytes(packed, INT64_MAX / 24 + 1));
    EXPECT_EQ(0u, linux_platform::RowBytes(wide, -1));
}

}  // namespace
