// A bitmap on its way to the owner program, as the bitmap file it stands for: its shape and its
// headers (clipboard_protocol.h).
#pragma once

#include <stdint.h>

#include "platform/win32.h"

namespace linux_platform {

// The bitmap file's size and the bitmap's.
struct BitmapShape {
    LONG width = 0;
    LONG height = 0;
    uint64_t size = 0;  // of the file, headers included
};

// False for anything but a live bitmap whose file the header can describe.
bool MeasureBitmap(HBITMAP bitmap, BitmapShape* shape);

// The two headers of the file, 54 bytes, as the capture writes them.
void PutBitmapHeaders(const BitmapShape& shape, uint8_t* headers);

}  // namespace linux_platform
