// DataControlGlobals (data_control_device.h). Named as the other Wayland parts are, so that a
// build without Wayland leaves it out with them (CMakeLists.txt).
#include <string.h>

#include "platform/linux/owner/data_control_device.h"

namespace linux_platform {
namespace {

void Global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t)
{
    auto* globals = static_cast<DataControlGlobals*>(data);
    if (!globals->seat && strcmp(interface, wl_seat_interface.name) == 0)
        globals->seat = decltype(globals->seat)(
            static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1)));
    else if (!globals->manager &&
             strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0)
        globals->manager = decltype(globals->manager)(static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1)));
}
void GlobalRemoved(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {Global, GlobalRemoved};

}  // namespace

bool DataControlGlobals::Listen(wl_display* display)
{
    registry = decltype(registry)(wl_display_get_registry(display));
    return registry && wl_registry_add_listener(registry.Get(), &kRegistryListener, this) == 0;
}

}  // namespace linux_platform
