#include "platform/linux/wayland/wayland_compositor.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

namespace linux_platform {
namespace {

template <typename T>
T* Bind(wl_registry* registry, uint32_t name, const wl_interface* interface, uint32_t version)
{
    return static_cast<T*>(wl_registry_bind(registry, name, interface, version));
}

void OnGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
              uint32_t version)
{
    WaylandCompositor* compositor = static_cast<WaylandCompositor*>(data);
    if (compositor->described) {
        // A new output changes the screen; other globals change nothing a capture uses.
        compositor->changed =
            compositor->changed || strcmp(interface, wl_output_interface.name) == 0;
        return;
    }
    if (strcmp(interface, wl_shm_interface.name) == 0 && !compositor->shm) {
        compositor->shm =
            decltype(compositor->shm)(Bind<wl_shm>(registry, name, &wl_shm_interface, 1));
    } else if (strcmp(interface, zxdg_output_manager_v1_interface.name) == 0 &&
               !compositor->xdgOutputs) {
        compositor->xdgOutputs = decltype(compositor->xdgOutputs)(Bind<zxdg_output_manager_v1>(
            registry, name, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
    } else if (strcmp(interface, zwlr_screencopy_manager_v1_interface.name) == 0 &&
               !compositor->screencopy) {
        // Version 3 announces every buffer kind and then buffer_done; earlier ones offer
        // one shared-memory buffer.
        compositor->screencopy = decltype(compositor->screencopy)(Bind<zwlr_screencopy_manager_v1>(
            registry, name, &zwlr_screencopy_manager_v1_interface, std::min(version, 3u)));
    } else if (strcmp(interface, wl_output_interface.name) == 0) {
        std::unique_ptr<WaylandOutput> output(new (std::nothrow) WaylandOutput);
        if (!output || !output->Bind(registry, name, version)) {
            compositor->failed = true;
            return;
        }
        compositor->outputs.push_back(std::move(output));
    }
    // ext_image_copy_capture_manager_v1, the newer standard, would be bound here as a second
    // source of output pixels (see RegionSource in wayland_screencopy.cpp); the compositors at
    // hand do not offer it.
}

// An output that goes away makes later copies of it fail, and a kept connection describes the
// screen again; a global removed that a capture does not use costs it no more than that.
void OnGlobalRemove(void* data, wl_registry*, uint32_t)
{
    WaylandCompositor* compositor = static_cast<WaylandCompositor*>(data);
    compositor->changed = compositor->changed || compositor->described;
}

const wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemove};

}  // namespace

void WaylandCompositor::DestroyRegistry(wl_registry* registry)
{
    wl_registry_destroy(registry);
}

void WaylandCompositor::DestroyShm(wl_shm* shm)
{
    wl_shm_destroy(shm);
}

void WaylandCompositor::DestroyXdgOutputs(zxdg_output_manager_v1* manager)
{
    zxdg_output_manager_v1_destroy(manager);
}

void WaylandCompositor::DestroyScreencopy(zwlr_screencopy_manager_v1* manager)
{
    zwlr_screencopy_manager_v1_destroy(manager);
}

CompositorOpened OpenCompositor(WaylandCompositor* compositor, long long deadline)
{
    if (!compositor->display.Connect(deadline))
        return CompositorOpened::Failed;
    compositor->registry =
        decltype(compositor->registry)(wl_display_get_registry(compositor->display.Get()));
    if (!compositor->registry ||
        wl_registry_add_listener(compositor->registry.Get(), &kRegistryListener, compositor) != 0 ||
        !compositor->display.RoundTrip(deadline) || compositor->failed)
        return CompositorOpened::Failed;
    if (!compositor->screencopy)
        return CompositorOpened::WithoutScreencopy;
    if (!compositor->shm || !compositor->xdgOutputs)
        return CompositorOpened::Failed;
    for (const std::unique_ptr<WaylandOutput>& output : compositor->outputs) {
        if (!output->Describe(compositor->xdgOutputs.Get()))
            return CompositorOpened::Failed;
    }
    if (!compositor->display.RoundTrip(deadline))
        return CompositorOpened::Failed;
    compositor->described = true;

    // Outputs without a mode or a place in the layout (being set up) show nothing.
    WaylandOutputs& outputs = compositor->outputs;
    const size_t listed = outputs.size();
    outputs.erase(
        std::remove_if(outputs.begin(), outputs.end(),
                       [](const std::unique_ptr<WaylandOutput>& o) { return !o->Complete(); }),
        outputs.end());
    compositor->whole = outputs.size() == listed;
    std::vector<OutputGeometry> geometry;
    for (const std::unique_ptr<WaylandOutput>& output : outputs)
        geometry.push_back(output->geometry);
    DisplayScreen described;
    if (!PlaceOutputs(&geometry, &described.width, &described.height))
        return CompositorOpened::Failed;
    for (size_t i = 0; i < outputs.size(); ++i) {
        outputs[i]->geometry = geometry[i];
        outputs[i]->described = true;
    }
    described.format = kWaylandScreenFormat;
    compositor->screen = described;
    return CompositorOpened::Described;
}

bool StillDescribed(WaylandCompositor* compositor, long long deadline)
{
    if (compositor->failed || !compositor->display.RoundTrip(deadline) || compositor->changed)
        return false;
    for (const std::unique_ptr<WaylandOutput>& output : compositor->outputs) {
        if (output->changed)
            return false;
    }
    return true;
}

}  // namespace linux_platform
