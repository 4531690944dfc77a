// The owner's life on Wayland in a build for X11 alone (CAPTURE_WAYLAND off): there is none,
// and no capture of such a build asks for one.
#include "platform/linux/owner/wayland_owner.h"

namespace linux_platform {

int RunWaylandOwner(const char*)
{
    return 1;
}

}  // namespace linux_platform
