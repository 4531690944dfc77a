// The Wayland backend of a build for X11 alone (CAPTURE_WAYLAND off): it opens nothing, so a
// process pointed at a compositor has no display, rather than XWayland's root window, which
// cannot be read.
#include "platform/linux/display/display_backend.h"

namespace linux_platform {
namespace {

DisplayConnection* Open(DisplayScreen*)
{
    return nullptr;
}

bool Copy(DisplayConnection*, int, int, int, int, CopyPath, PixelStorage*, CopyPath*)
{
    return false;
}

void Close(DisplayConnection*) {}

}  // namespace

const DisplayBackend kWaylandBackend = {"Wayland", CopyPath::SharedMemory, Open, Copy, Close};

}  // namespace linux_platform
