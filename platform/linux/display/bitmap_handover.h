// What the clipboard needs of a bitmap, from the graphics side of this layer.
#pragma once

#include <stdint.h>

#include "platform/win32.h"

namespace linux_platform {

// Width and height of a live bitmap; false for anything else.
bool DescribeBitmap(HBITMAP bitmap, LONG* width, LONG* height);

// Writes `rows` rows of the bitmap's pixels, from `firstRow` counted from the bottom, as the
// pixel read gives them (32 bits a pixel: blue, green, red, zero; bottom row first), width x
// rows x 4 bytes at `out`. False for a range outside the bitmap.
bool ReadBitmapPixels(HBITMAP bitmap, LONG firstRow, LONG rows, void* out);

// The frame (frame_store.h) that the last pixel read of the whole bitmap went into, while no
// block copy has changed the bitmap since, by its identity (FrameOf); 0 for none. The frame
// then holds the bitmap's pixels as a read gives them, unless its user wrote into it since.
uint64_t FrameOfLastRead(HBITMAP bitmap);

// The clipboard has taken the bitmap. Its pixels are released now; the handle stays valid
// for the memory context that still has it selected, and goes when that context lets go.
void ReleaseToClipboard(HBITMAP bitmap);

}  // namespace linux_platform
