// A connection to a compositor with what a capture needs of it: wl_shm, xdg-output and wlroots'
// screencopy, the outputs, and the screen they make (wayland_outputs.h). Described once as it is
// opened; a connection kept from capture to capture is asked again before each use whether it
// still answers and still describes the screen.
#pragma once

#include <wayland-client.h>

#include "platform/linux/display/display_backend.h"
#include "platform/linux/display/pixel_format.h"
#include "platform/linux/wayland/wayland_connection.h"
#include "platform/linux/wayland/wayland_outputs.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace linux_platform {

// What the backend delivers, whatever the compositor's buffers hold: blue, green, red and a
// zero byte, the conversion's own output.
constexpr PixelFormat kWaylandScreenFormat = {32, 32, false, 0x00FF0000u, 0x0000FF00u, 0x000000FFu};

struct WaylandCompositor {
    WaylandCompositor() = default;
    WaylandCompositor(const WaylandCompositor&) = delete;
    WaylandCompositor& operator=(const WaylandCompositor&) = delete;

    // The generated destructors are static to each file that includes their header; these
    // give the owners below one name in every file.
    static void DestroyRegistry(wl_registry* registry);
    static void DestroyShm(wl_shm* shm);
    static void DestroyXdgOutputs(zxdg_output_manager_v1* manager);
    static void DestroyScreencopy(zwlr_screencopy_manager_v1* manager);

    // Declared before the objects, so destroyed after them.
    WaylandDisplay display;
    WaylandObject<wl_registry, DestroyRegistry> registry;
    WaylandObject<wl_shm, DestroyShm> shm;
    WaylandObject<zxdg_output_manager_v1, DestroyXdgOutputs> xdgOutputs;
    WaylandObject<zwlr_screencopy_manager_v1, DestroyScreencopy> screencopy;
    WaylandOutputs outputs;  // those that show something, placed on the screen
    DisplayScreen screen;
    // Whether the screen was described with every output the compositor listed: one still
    // being set up was left out, and its news would not reach a kept connection.
    bool whole = true;
    // From the description on, an output added or any global removed is a change.
    bool described = false;
    bool changed = false;
    bool failed = false;  // a global could not be bound
};

enum class CompositorOpened { Described, WithoutScreencopy, Failed };

// Connects `compositor` to the compositor the environment names (WaylandDisplay::Connect), binds
// its globals and describes its screen, every wait ending by `deadline`. WithoutScreencopy for a
// compositor that offers no screencopy (GNOME's, KDE's: the desktop portal serves those).
CompositorOpened OpenCompositor(WaylandCompositor* compositor, long long deadline);

// Whether a compositor described before still answers by `deadline` (one round trip, which a
// compositor that ended or was restarted fails at once) and has said nothing since that changes
// its screen: an output added, removed, or changed in mode, place, scale or turn.
bool StillDescribed(WaylandCompositor* compositor, long long deadline);

}  // namespace linux_platform
