// How a display stores its pixels, and the conversion of such pixels into the one layout
// the pixel read hands out: 32 bits a pixel, blue, green, red, zero.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace linux_platform {

// One pixel as the display keeps it: a little or big-endian value of bitsPerPixel bits,
// whose colour channels sit under the three masks. Rows are padded to scanlinePad bits.
struct PixelFormat {
    int bitsPerPixel = 0;   // 16, 24 or 32
    int scanlinePad = 0;    // 8, 16 or 32
    bool msbFirst = false;  // the display's image byte order
    uint32_t redMask = 0;
    uint32_t greenMask = 0;
    uint32_t blueMask = 0;
};

bool operator==(const PixelFormat& a, const PixelFormat& b);
inline bool operator!=(const PixelFormat& a, const PixelFormat& b)
{
    return !(a == b);
}

// Whether the conversion below handles the format: a supported pixel size and padding, and
// three non-empty, contiguous, disjoint masks that fit the pixel.
bool IsSupported(const PixelFormat& format);

// Bytes from one row of `width` pixels to the next, padding included; 0 if that does not
// fit in 32 bits.
size_t RowBytes(const PixelFormat& format, int64_t width);

// Converts `rows` rows of `width` pixels of a supported format into blue, green, red and a
// zero fourth byte, written tight (width x 4 bytes a row) from `out` on. Source row i starts
// at `first + i * step`; a negative step walks the rows upwards. Null `first` reads as black.
void ConvertRows(const PixelFormat& format, const uint8_t* first, ptrdiff_t step, int width,
                 int rows, uint8_t* out);

// The most threads a pixel read is split among, this one included.
constexpr int kMostConversionThreads = 6;

// The threads a pixel read of `bytes` of output is split among: one below the size from which
// more paid (docs/design.md, "The X11 copy"), else the cores there are, up to the most.
int ConversionThreadsFor(size_t bytes);

// The same as ConvertRows, with the rows split among `threads` threads (this one included, at
// most kMostConversionThreads and no more than there are rows). Where no thread can be
// started, this one converts the rest.
void ConvertRowsInParallel(const PixelFormat& format, const uint8_t* first, ptrdiff_t step,
                           int width, int rows, uint8_t* out, int threads);

}  // namespace linux_platform
