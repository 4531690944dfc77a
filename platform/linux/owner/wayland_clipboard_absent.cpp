// The Wayland clipboard of a build for X11 alone (CAPTURE_WAYLAND off): never there, so that
// the X11 clipboard serves wherever DISPLAY is set.
#include "platform/linux/owner/clipboard_backend.h"

namespace linux_platform {
namespace {

ClipboardOpening Open()
{
    return ClipboardOpening::Absent;
}

bool Empty()
{
    return false;
}

bool Place(HBITMAP)
{
    return false;
}

void Close() {}

}  // namespace

const ClipboardBackend kWaylandClipboard = {"Wayland", Open, Empty, Place, Close};

}  // namespace linux_platform
