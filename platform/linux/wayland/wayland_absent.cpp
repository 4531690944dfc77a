// The Wayland backend of a build for X11 alone (CAPTURE_WAYLAND off): it opens nothing, so a
// process pointed at a compositor has no display, rather than XWayland's root window, which
// cannot be read.
#include "platform/linux/display/display_backend.h"

namespace linux_platform {

std::unique_ptr<DisplayBackend> OpenWaylandBackend(DisplayScreen*)
{
    return nullptr;
}

}  // namespace linux_platform
