// A bitmap on its way to an owner program, as the bitmap file's bytes (clipboard_protocol.h):
// its shape, its headers, and its pixels through the channel or into the owner's memory.
#pragma once

#include <stdint.h>

#include "platform/linux/clipboard/clipboard_spawn.h"
#include "platform/linux/posix/unique_descriptor.h"
#include "platform/win32.h"

namespace linux_platform {

// What goes to the owner for a bitmap: its file's size, and the rows sent at a time.
struct BitmapShape {
    LONG width = 0;
    LONG height = 0;
    uint64_t rowBytes = 0;
    uint64_t size = 0;
    LONG sliceRows = 0;
};

// False for anything but a live bitmap whose file the header can describe.
bool MeasureBitmap(HBITMAP bitmap, BitmapShape* shape);

// The two headers of the file, 54 bytes, through the channel.
bool SendHeaders(const BitmapShape& shape, OwnerLaunch* launch);

// The bitmap's pixels through the channel, a slice at a time.
bool SendPixels(HBITMAP bitmap, const BitmapShape& shape, OwnerLaunch* launch);

// The bitmap's pixels straight into the owner's memory file `memory` (which is closed here),
// converted as they are written.
bool WritePixels(HBITMAP bitmap, const BitmapShape& shape, UniqueDescriptor memory);

// Hands the bitmap's file bytes to an owner just started, and waits for its answer
// (FinishClipboardOwner).
OwnerStart SendBitmap(HBITMAP bitmap, const BitmapShape& shape, OwnerLaunch* launch);

}  // namespace linux_platform
