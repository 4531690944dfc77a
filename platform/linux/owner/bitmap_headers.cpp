#include "platform/linux/owner/bitmap_headers.h"

#include <string.h>

#include "platform/linux/display/bitmap_handover.h"
#include "platform/linux/owner/owner_messages.h"

namespace linux_platform {
namespace {

void Put16(uint8_t* at, uint16_t value)
{
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void Put32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

bool MeasureBitmap(HBITMAP bitmap, BitmapShape* shape)
{
    if (!DescribeBitmap(bitmap, &shape->width, &shape->height) || shape->width < 0 ||
        shape->height < 0)
        return false;
    shape->size = static_cast<uint64_t>(shape->width) * 4 * static_cast<uint64_t>(shape->height) +
                  kBitmapHeadersBytes;
    return shape->size <= INT32_MAX;  // the file header holds the size in 32 bits
}

// The headers of the bitmap file the capture writes for this size, byte for byte: the info
// header as the pixel read leaves it, which fills in the pixel size.
void PutBitmapHeaders(const BitmapShape& shape, uint8_t* file)
{
    memset(file, 0, kBitmapHeadersBytes);
    file[0] = 'B';
    file[1] = 'M';
    Put32(file + 2, static_cast<uint32_t>(shape.size));
    Put32(file + 10, kBitmapHeadersBytes);
    Put32(file + 14, 40);
    Put32(file + 18, static_cast<uint32_t>(shape.width));
    Put32(file + 22, static_cast<uint32_t>(shape.height));  // positive: bottom row first
    Put16(file + 26, 1);
    Put16(file + 28, 32);
    Put32(file + 34, static_cast<uint32_t>(shape.size - kBitmapHeadersBytes));
    // Compression, resolution and colour counts stay zero.
}

}  // namespace linux_platform
