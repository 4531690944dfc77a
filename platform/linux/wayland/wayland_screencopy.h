// The display backend for Wayland compositors that offer wlroots' screencopy: the screen is
// the union of the outputs (see wayland_outputs.h), and each output's part of a rectangle is
// copied into a buffer in shared memory and turned into the screen's format and orientation.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/linux/display/display_backend.h"
#include "platform/linux/display/pixel_format.h"
#include "platform/linux/wayland/wayland_connection.h"

namespace linux_platform {

// The pixels of a wl_shm buffer format as the conversion reads them; false for a format it
// cannot read (a capture offered only such a buffer fails rather than give wrong colours).
bool ShmFormatPixels(uint32_t shmFormat, PixelFormat* format);

// A buffer the compositor filled, as its pixels lie there: in the output's own orientation,
// rows bottom first when `yInvert` is set.
struct ShmPicture {
    const uint8_t* bytes = nullptr;
    PixelFormat format;
    int width = 0;
    int height = 0;
    size_t stride = 0;
    bool yInvert = false;
};

// A rectangle of an output's pixels as laid out; right and bottom exclusive.
struct ScreenPart {
    int64_t left, top, right, bottom;
};

// Writes `part` of the output from `picture`, whose top left shows the output's pixel
// (originX, originY) once the output's wl_output `transform` is undone, into `out` in the
// screen's format (blue, green, red, zero), which receives the part's top left pixel and has
// `outStride` bytes a row. Pixels the picture lacks are left alone. False when memory runs
// out.
bool PutPixels(const ShmPicture& picture, int32_t transform, int64_t originX, int64_t originY,
               const ScreenPart& part, uint8_t* out, size_t outStride);

}  // namespace linux_platform
