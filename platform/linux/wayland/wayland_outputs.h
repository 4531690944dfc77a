// A compositor's outputs and the one screen they make: where each output lies in the
// compositor's layout (xdg-output), how many pixels it really has and how it is turned.
//
// The screen is in physical pixels, as a program that is aware of each monitor's density sees
// it. Along each axis the layout is cut at every output's edges; each stretch between two
// cuts is as many pixels long as the densest output lying across it needs (its physical over
// its logical length), a stretch no output covers one pixel per logical unit. Each output then
// starts where its stretch starts and is as large as its mode. With one scale everywhere this
// is the layout times that scale; outputs of different scales side by side stay side by side.
// The screen's top left is the top left of the layout's bounding box.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <wayland-client.h>

#include <memory>
#include <vector>

#include "platform/linux/wayland/wayland_connection.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace linux_platform {

struct OutputGeometry {
    // In the compositor's layout.
    int32_t logicalX = 0;
    int32_t logicalY = 0;
    int32_t logicalWidth = 0;
    int32_t logicalHeight = 0;
    // The mode, turned as the output is: its pixels as they appear in the layout.
    int32_t physicalWidth = 0;
    int32_t physicalHeight = 0;
    // Where the output's top left pixel lands on the screen; set by PlaceOutputs.
    int64_t screenX = 0;
    int64_t screenY = 0;
};

// Places the outputs on one screen by the rule above and gives its size. False when there is
// no output, one has no size, or the screen would be wider or taller than INT32_MAX.
bool PlaceOutputs(std::vector<OutputGeometry>* outputs, int* width, int* height);

// The pixel of a buffer in the output's own orientation that shows pixel (u, v) of a picture
// of `width` x `height` as it appears in the layout, for a wl_output transform.
void BufferPixel(int32_t transform, int u, int v, int width, int height, int* bufferX,
                 int* bufferY);

// Whether the transform turns the picture a quarter (width and height swap).
inline bool SwapsSides(int32_t transform)
{
    return (transform & WL_OUTPUT_TRANSFORM_90) != 0;
}

// One wl_output with its xdg-output, and what their events said.
struct WaylandOutput {
    WaylandOutput() = default;
    WaylandOutput(const WaylandOutput&) = delete;
    WaylandOutput& operator=(const WaylandOutput&) = delete;

    static void DestroyOutput(wl_output* output);
    static void DestroyXdgOutput(zxdg_output_v1* output);
    WaylandObject<wl_output, DestroyOutput> output;
    WaylandObject<zxdg_output_v1, DestroyXdgOutput> xdgOutput;
    uint32_t name = 0;  // the registry's
    int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;
    int32_t modeWidth = 0;  // the current mode, untransformed
    int32_t modeHeight = 0;
    bool logicalKnown = false;
    OutputGeometry geometry;
    // Once the screen is described, any event of the output's is news: its mode, place, scale
    // or turn changed, and a connection kept from capture to capture must describe it again.
    bool described = false;
    bool changed = false;

    // Binds the registry's global `name` and listens to it; false when that fails.
    bool Bind(wl_registry* registry, uint32_t name, uint32_t version);
    // Asks for the layout position and size; their events arrive with the next round trip.
    bool Describe(zxdg_output_manager_v1* manager);
    // The geometry from the events, before placing; false when some were missing or empty.
    bool Complete();
};

using WaylandOutputs = std::vector<std::unique_ptr<WaylandOutput>>;

}  // namespace linux_platform
