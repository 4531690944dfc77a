// Which kind of display the environment points the process at, in every build.
#include "platform/linux/display/display_backend.h"
#include "platform/linux/process/environment.h"

namespace linux_platform {
namespace {

bool IsSet(const char* name)
{
    const char* value = EnvironmentValue(name);
    return value && *value;
}

}  // namespace

bool WaylandNamed()
{
    return IsSet("WAYLAND_DISPLAY") || IsSet("WAYLAND_SOCKET");
}

}  // namespace linux_platform
