#include "platform/linux/clipboard/bitmap_transfer.h"

#include <string.h>

#include <memory>
#include <new>

#include "platform/linux/clipboard_shared/image_memory.h"
#include "platform/linux/display/bitmap_handover.h"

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

// The two headers of the bitmap file the capture writes for this size, byte for byte: the
// info header as the pixel read leaves it, which fills in the pixel size.
void PutBitmapHeaders(uint8_t* file, uint32_t width, uint32_t height, uint32_t size)
{
    memset(file, 0, 54);
    file[0] = 'B';
    file[1] = 'M';
    Put32(file + 2, size);
    Put32(file + 10, 54);
    Put32(file + 14, 40);
    Put32(file + 18, width);
    Put32(file + 22, height);  // positive: bottom row first
    Put16(file + 26, 1);
    Put16(file + 28, 32);
    Put32(file + 34, size - 54);
    // Compression, resolution and colour counts stay zero.
}

// Rows go to the owner a slice at a time, converted into one small buffer that stays in the
// cache: no frame-sized block of our own to fault in and zero, and the owner reads one slice
// while the next is converted.
constexpr size_t kSliceBytes = 256 * 1024;

}  // namespace

bool MeasureBitmap(HBITMAP bitmap, BitmapShape* shape)
{
    if (!DescribeBitmap(bitmap, &shape->width, &shape->height) || shape->width < 0 ||
        shape->height < 0)
        return false;
    shape->rowBytes = static_cast<uint64_t>(shape->width) * 4;
    shape->size = shape->rowBytes * static_cast<uint64_t>(shape->height) + 54;
    shape->sliceRows =
        static_cast<LONG>(shape->rowBytes > kSliceBytes ? 1 : kSliceBytes / shape->rowBytes);
    return shape->size <= INT32_MAX;  // the file header holds the size in 32 bits
}

bool SendPixels(HBITMAP bitmap, const BitmapShape& shape, OwnerLaunch* launch)
{
    const size_t rowBytes = static_cast<size_t>(shape.rowBytes);
    std::unique_ptr<uint8_t[]> slice(new (std::nothrow)
                                         uint8_t[rowBytes * static_cast<size_t>(shape.sliceRows)]);
    bool sent = slice != nullptr;
    for (LONG row = 0; sent && row < shape.height; row += shape.sliceRows) {
        const LONG rows =
            shape.sliceRows < shape.height - row ? shape.sliceRows : shape.height - row;
        sent = ReadBitmapPixels(bitmap, row, rows, slice.get()) &&
               SendToOwner(launch, slice.get(), rowBytes * static_cast<size_t>(rows));
    }
    return sent;
}

bool WritePixels(HBITMAP bitmap, const BitmapShape& shape, UniqueDescriptor memory)
{
    const size_t size = static_cast<size_t>(shape.size);
    const UniqueMapping file = MapOwnersImageMemory(memory.Get(), size);
    memory.Reset();
    return file.Valid() && ReadBitmapPixels(bitmap, 0, shape.height, file.Bytes() + 54);
}

bool SendHeaders(const BitmapShape& shape, OwnerLaunch* launch)
{
    uint8_t headers[54];
    PutBitmapHeaders(headers, static_cast<uint32_t>(shape.width),
                     static_cast<uint32_t>(shape.height), static_cast<uint32_t>(shape.size));
    return SendToOwner(launch, headers, sizeof headers);
}

// The headers go first, so that the owner can make room for the pixels while they are read;
// the socket's buffer holds most of a 1080p frame, so the owner's start-up overlaps the pixel
// read.
OwnerStart SendBitmap(HBITMAP bitmap, const BitmapShape& shape, OwnerLaunch* launch)
{
    if (!SendHeaders(shape, launch) || !SendPixels(bitmap, shape, launch))
        launch->failed = true;  // the owner sees the stream end short, and gives up
    return FinishClipboardOwner(launch);
}

}  // namespace linux_platform
