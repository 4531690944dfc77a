/*
 * Converts rows of 16, 24 or 32-bit pixels in either byte order into 32-bit pixels stored as blue,
 * green, red, zero. IsSupported is the gate: extracting a channel relies on non-empty, contiguous
 * masks and does not test them again. ConvertRows settles pixel size and byte order before the row
 * loops start, so the inner loops are templates with nothing left to decide per pixel.
 * ConvertRowsInParallel cuts the rows into bands that do not overlap and runs ConvertRows on each;
 * the threads share only input that they read, so no lock is needed.
 */
#include "platform/linux/display/pixel_format.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

namespace linux_platform {
namespace {

constexpr bool kHostLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Lowest set bit and number of set bits of a mask known to be contiguous.
int LowBit(uint32_t mask)
{
    // The result is undefined for 0, which is why IsContiguous turns an empty mask away before it
    // shifts.
    return __builtin_ctz(mask);
}
int BitCount(uint32_t mask)
{
    return __builtin_popcount(mask);
}

bool IsContiguous(uint32_t mask)
{
    if (mask == 0)
        return false;
    const uint32_t shifted = mask >> LowBit(mask);
    // A run of ones plus one shares no bit with the run: 0x07E0 shifts down to 0x3F, and 0x3F &
    // 0x40 is 0. A gap leaves a bit over: 0x5 & 0x6 is 0x4. For a full 32-bit mask the sum wraps
    // to 0, which passes too.
    return (shifted & (shifted + 1)) == 0;
}

// Takes one channel out of a pixel value and widens or narrows it to 8 bits. Narrower
// channels repeat their bits downwards (5 bits abcde become abcdeabc), so that the darkest
// and the brightest value stay exactly 0 and 255; wider ones keep their top 8 bits.
struct Channel {
    int shift;
    uint32_t mask;
    // Has a one where each repeated copy of the channel begins, so a single multiplication lays
    // the copies side by side.
    uint32_t multiply;
    int down;
};

Channel ChannelOf(uint32_t mask)
{
    const int low = LowBit(mask);
    const int bits = BitCount(mask);
    // Ten bits from bit 20 give a shift of 22, which drops the lowest two.
    if (bits >= 8)
        return Channel{low + bits - 8, 0xFF, 1, 0};
    uint32_t multiply = 0;
    int width = 0;
    // Five bits take two passes: multiply becomes 33, width 10, down 2. The value 16 then gives 16
    // * 33 >> 2 = 132, and 31 gives 255. The mask must not be empty, or width would never grow.
    for (; width < 8; width += bits)
        multiply = (multiply << bits) | 1;
    return Channel{low, (1u << bits) - 1, multiply, width - 8};
}

inline uint32_t Extract(uint32_t value, const Channel& c)
{
    // No final mask is needed: the copies span 8 + down bits, so the shift leaves at most 255.
    return (((value >> c.shift) & c.mask) * c.multiply) >> c.down;
}

inline uint32_t LoadHost32(const uint8_t* at)
{
    uint32_t value;
    // Copied rather than read through a cast pointer, since a row may start at an address not
    // aligned for 32 bits.
    memcpy(&value, at, 4);
    return value;
}

// Stores 0x00RRGGBB as the bytes blue, green, red, zero.
inline void StoreBgr0(uint8_t* at, uint32_t rgb)
{
    const uint32_t value = kHostLittleEndian ? rgb : __builtin_bswap32(rgb);
    memcpy(at, &value, 4);
}

template <int Bytes, bool MsbFirst>
inline uint32_t Load(const uint8_t* at)
{
    // Two and three-byte pixels are put together byte by byte, which gives the same value on
    // either kind of host and reads nothing beyond the pixel, even at the end of a row.
    if constexpr (Bytes == 2)
        return MsbFirst ? (uint32_t{at[0]} << 8 | at[1]) : (at[0] | uint32_t{at[1]} << 8);
    else if constexpr (Bytes == 3)
        return MsbFirst ? (uint32_t{at[0]} << 16 | uint32_t{at[1]} << 8 | at[2])
                        : (at[0] | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16);
    else {
        const uint32_t host = LoadHost32(at);
        // Swaps when the data's order differs from the host's: most significant byte first on a
        // little-endian host, or least significant first on a big-endian one.
        return MsbFirst == kHostLittleEndian ? __builtin_bswap32(host) : host;
    }
}

// The usual layout, 0x00RRGGBB in 32 bits: the display already holds blue, green, red in
// memory order (or their mirror image), so a row is a masked copy (or a byte swap).
template <bool MsbFirst>
void ConvertRgb32Row(const uint8_t* __restrict in, int width, uint8_t* __restrict out)
{
    for (int x = 0; x < width; ++x)
        StoreBgr0(out + 4 * x, Load<4, MsbFirst>(in + 4 * x) & 0x00FFFFFFu);
}

template <int Bytes, bool MsbFirst>
void ConvertMaskedRow(const uint8_t* __restrict in, int width, uint8_t* __restrict out, Channel red,
                      Channel green, Channel blue)
{
    for (int x = 0; x < width; ++x) {
        const uint32_t value = Load<Bytes, MsbFirst>(in + Bytes * x);
        StoreBgr0(out + 4 * x,
                  Extract(value, red) << 16 | Extract(value, green) << 8 | Extract(value, blue));
    }
}

template <int Bytes, bool MsbFirst>
void ConvertMasked(const PixelFormat& format, const uint8_t* first, ptrdiff_t step, int width,
                   int rows, uint8_t* out)
{
    const Channel red = ChannelOf(format.redMask);
    const Channel green = ChannelOf(format.greenMask);
    const Channel blue = ChannelOf(format.blueMask);
    const size_t outStep = static_cast<size_t>(width) * 4;
    // The source advances by a signed step, so a negative one reads rows upwards in memory, while
    // the output is packed with no padding between rows.
    for (int row = 0; row < rows; ++row)
        ConvertMaskedRow<Bytes, MsbFirst>(first + row * step, width, out + row * outStep, red,
                                          green, blue);
}

template <int Bytes>
void ConvertMasked(const PixelFormat& format, const uint8_t* first, ptrdiff_t step, int width,
                   int rows, uint8_t* out)
{
    if (format.msbFirst)
        ConvertMasked<Bytes, true>(format, first, step, width, rows, out);
    else
        ConvertMasked<Bytes, false>(format, first, step, width, rows, out);
}

}  // namespace

bool operator==(const PixelFormat& a, const PixelFormat& b)
{
    return a.bitsPerPixel == b.bitsPerPixel && a.scanlinePad == b.scanlinePad &&
           a.msbFirst == b.msbFirst && a.redMask == b.redMask && a.greenMask == b.greenMask &&
           a.blueMask == b.blueMask;
}

bool IsSupported(const PixelFormat& format)
{
    const int bpp = format.bitsPerPixel;
    if (bpp != 16 && bpp != 24 && bpp != 32)
        return false;
    if (format.scanlinePad != 8 && format.scanlinePad != 16 && format.scanlinePad != 32)
        return false;
    // Shifting a 32-bit one by 32 is undefined, so full-width pixels get their limit spelled out.
    const uint32_t pixel = bpp == 32 ? 0xFFFFFFFFu : (1u << bpp) - 1;
    const uint32_t r = format.redMask, g = format.greenMask, b = format.blueMask;
    return IsContiguous(r) && IsContiguous(g) && IsContiguous(b) && (r & g) == 0 && (r & b) == 0 &&
           (g & b) == 0 && ((r | g | b) & ~pixel) == 0;
}

size_t RowBytes(const PixelFormat& format, int64_t width)
{
    // A row past 2^31 pixels is past 2^31 bytes too; refusing it first keeps the bit count
    // below within 64 bits.
    if (width < 0 || width > INT32_MAX || format.bitsPerPixel <= 0 || format.scanlinePad <= 0)
        return 0;
    const int64_t pad = format.scanlinePad;
    // Rounds up to whole pad units: 5 pixels of 24 bits are 120 bits, which a pad of 32 makes 128,
    // or 16 bytes. A result of 0 stands for a refused row as well as for a width of 0.
    const int64_t bits = (width * format.bitsPerPixel + pad - 1) / pad * pad;
    if (bits / 8 > INT32_MAX)
        return 0;
    return static_cast<size_t>(bits / 8);
}

void ConvertRows(const PixelFormat& format, const uint8_t* first, ptrdiff_t step, int width,
                 int rows, uint8_t* out)
{
    // Also keeps negative counts from turning into huge sizes in the casts below.
    if (width <= 0 || rows <= 0)
        return;
    const size_t outStep = static_cast<size_t>(width) * 4;
    // With no source the output becomes all zero, so the caller's buffer is still fully written.
    if (!first) {
        memset(out, 0, outStep * static_cast<size_t>(rows));
        return;
    }
    const bool rgb32 = format.bitsPerPixel == 32 && format.redMask == 0x00FF0000u &&
                       format.greenMask == 0x0000FF00u && format.blueMask == 0x000000FFu;
    if (rgb32) {
        auto convert = format.msbFirst ? ConvertRgb32Row<true> : ConvertRgb32Row<false>;
        for (int row = 0; row < rows; ++row)
            convert(first + row * step, width, out + row * outStep);
        return;
    }
    switch (format.bitsPerPixel) {
    case 16:
        ConvertMasked<2>(format, first, step, width, rows, out);
        break;
    case 24:
        ConvertMasked<3>(format, first, step, width, rows, out);
        break;
    case 32:
        ConvertMasked<4>(format, first, step, width, rows, out);
        break;
    default:
        memset(out, 0, outStep * static_cast<size_t>(rows));
        break;
    }
}

namespace {

// Below this many bytes of output a read is converted on one thread, where more threads do
// not pay (docs/design.md, the levers).
constexpr size_t kParallelBytes = size_t{16} << 20;

// One band of rows for one thread. It borrows its pointers, so the format and both buffers must
// outlive the thread; ConvertRowsInParallel joins its helpers before it returns.
struct Part {
    const PixelFormat* format;
    const uint8_t* first;
    ptrdiff_t step;
    int width;
    int rows;
    uint8_t* out;
};

void* ConvertPart(void* argument)
{
    const Part& part = *static_cast<const Part*>(argument);
    ConvertRows(*part.format, part.first, part.step, part.width, part.rows, part.out);
    return nullptr;
}

}  // namespace

int ConversionThreadsFor(size_t bytes)
{
    // Worked out on the first call and kept, so processors that come online later do not count. A
    // failed query returns -1 and ends as one thread.
    static const int cores = [] {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        return online < 1                        ? 1
               : online > kMostConversionThreads ? kMostConversionThreads
                                                 : static_cast<int>(online);
    }();
    // A 1920 x 1080 read makes about 8 million bytes and stays on one thread; 3840 x 2160 makes
    // about 33 million and gets the full count.
    return bytes < kParallelBytes ? 1 : cores;
}

void ConvertRowsInParallel(const PixelFormat& format, const uint8_t* first, ptrdiff_t step,
                           int width, int rows, uint8_t* out, int threads)
{
    const size_t outStep = width > 0 ? static_cast<size_t>(width) * 4 : 0;
    if (threads > kMostConversionThreads)
        threads = kMostConversionThreads;
    // With no more threads than rows, no band is empty; zero or negative rows fall through to the
    // single call below.
    if (threads > rows)
        threads = rows;
    if (threads < 2 || !first) {
        ConvertRows(format, first, step, width, rows, out);
        return;
    }
    Part parts[kMostConversionThreads];
    pthread_t started[kMostConversionThreads];
    bool running[kMostConversionThreads] = {};
    int at = 0;
    for (int i = 0; i < threads; ++i) {
        // Ten rows on four threads end at 2, 5, 7 and 10, so band sizes differ by at most one and
        // the last ends exactly at `rows`. The product is taken in 64 bits because rows times
        // threads could overflow an int.
        const int next = static_cast<int>(int64_t{rows} * (i + 1) / threads);
        parts[i] = Part{&format, first + at * step, step,
                        width,   next - at,         out + static_cast<size_t>(at) * outStep};
        at = next;
    }
    // The helpers take no signals: they stay with the caller's threads.
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits its creator's mask, so blocking before creation leaves no moment when
    // a helper could take a signal. The caller's own mask returns before it starts converting.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    for (int i = 1; i < threads; ++i)
        running[i] = pthread_create(&started[i], nullptr, ConvertPart, &parts[i]) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ConvertPart(&parts[0]);
    for (int i = 1; i < threads; ++i) {
        // A thread that could not be started costs only time: the caller converts that band
        // itself. Those that did start must be joined here, as they read `parts` on this stack.
        if (running[i])
            pthread_join(started[i], nullptr);
        else
            ConvertPart(&parts[i]);
    }
}

}  // namespace linux_platform
