// Which kind of display the environment points the process at, in every build.
#include <stdlib.h>

#include "platform/linux/display/display_backend.h"

namespace linux_platform {
namespace {

bool IsSet(const char* name)
{
    const char* value = getenv(name);
    return value && *value;
}

}  // namespace

bool WaylandNamed()
{
    return IsSet("WAYLAND_DISPLAY") || IsSet("WAYLAND_SOCKET");
}

}  // namespace linux_platform
