/*
 * Collects what the compositor reports about each output and turns it into positions on one pixel
 * screen, along with the mapping from a shown pixel back to a buffer pixel. Bind and then Describe
 * attach listeners whose callbacks write into the WaylandOutput passed as data; once their events
 * have been dispatched, Complete derives the physical size. PlaceOutputs takes such geometries and
 * runs PlaceAxis for each axis independently. Every callback goes through Of, so even an event
 * whose values are ignored can mark the output changed.
 */
#include "platform/linux/wayland/wayland_outputs.h"

#include <math.h>

#include <algorithm>

namespace linux_platform {
namespace {

// One axis of the layout: where each output edge lands on the screen.
struct Axis {
    std::vector<int64_t> cuts;     // logical, sorted, distinct
    std::vector<int64_t> offsets;  // screen position of each cut, from 0

    // `logical` must be one of the cuts, as every output's start is, so the search hits it
    // exactly. A value past the last cut would index beyond the offsets.
    int64_t At(int64_t logical) const
    {
        const size_t i = std::lower_bound(cuts.begin(), cuts.end(), logical) - cuts.begin();
        return offsets[i];
    }
};

// `start`, `length` and `pixels` pick one output's logical start, logical length and
// physical length along the axis.
template <typename Start, typename Length, typename Pixels>
Axis PlaceAxis(const std::vector<OutputGeometry>& outputs, Start start, Length length,
               Pixels pixels)
{
    Axis axis;
    for (const OutputGeometry& o : outputs) {
        axis.cuts.push_back(start(o));
        // Widened before adding: a start and a length that each fit 32 bits can have a sum that
        // does not.
        axis.cuts.push_back(int64_t{start(o)} + length(o));
    }
    std::sort(axis.cuts.begin(), axis.cuts.end());
    axis.cuts.erase(std::unique(axis.cuts.begin(), axis.cuts.end()), axis.cuts.end());
    // Positions are summed exactly and rounded once per cut, so that one scale throughout
    // gives every cut at exactly its logical position times the scale.
    double position = 0;
    // The smallest cut is the screen's 0, so a leftmost output at logical -1920 lands at 0 and no
    // position is negative.
    axis.offsets.push_back(0);
    for (size_t i = 0; i + 1 < axis.cuts.size(); ++i) {
        double density = 0;
        for (const OutputGeometry& o : outputs) {
            // Every edge is a cut, so an output covers a stretch wholly or not at all. Logical 0
            // to 1920 with 3840 pixels beside 1920 to 3840 with 1920 pixels gives densities 2 and
            // 1, hence offsets 0, 3840 and 5760.
            if (start(o) <= axis.cuts[i] && int64_t{start(o)} + length(o) >= axis.cuts[i + 1])
                density = std::max(density, static_cast<double>(pixels(o)) / length(o));
        }
        position +=
            static_cast<double>(axis.cuts[i + 1] - axis.cuts[i]) * (density > 0 ? density : 1);
        axis.offsets.push_back(llround(position));
    }
    return axis;
}

}  // namespace

bool PlaceOutputs(std::vector<OutputGeometry>* outputs, int* width, int* height)
{
    if (outputs->empty())
        return false;
    // PlaceAxis divides by the logical lengths, so zero sizes must be refused before it runs.
    for (const OutputGeometry& o : *outputs) {
        if (o.logicalWidth <= 0 || o.logicalHeight <= 0 || o.physicalWidth <= 0 ||
            o.physicalHeight <= 0)
            return false;
    }
    const Axis across = PlaceAxis(
        *outputs, [](const OutputGeometry& o) { return o.logicalX; },
        [](const OutputGeometry& o) { return o.logicalWidth; },
        [](const OutputGeometry& o) { return o.physicalWidth; });
    const Axis down = PlaceAxis(
        *outputs, [](const OutputGeometry& o) { return o.logicalY; },
        [](const OutputGeometry& o) { return o.logicalHeight; },
        [](const OutputGeometry& o) { return o.physicalHeight; });
    int64_t right = 0, bottom = 0;
    for (OutputGeometry& o : *outputs) {
        o.screenX = across.At(o.logicalX);
        o.screenY = down.At(o.logicalY);
        right = std::max(right, o.screenX + o.physicalWidth);
        bottom = std::max(bottom, o.screenY + o.physicalHeight);
    }
    // The outputs' screen positions are already written here; on failure only `*width` and
    // `*height` stay untouched.
    if (right > INT32_MAX || bottom > INT32_MAX)
        return false;
    *width = static_cast<int>(right);
    *height = static_cast<int>(bottom);
    return true;
}

void BufferPixel(int32_t transform, int u, int v, int width, int height, int* bufferX, int* bufferY)
{
    // The buffer holds the picture turned back: the inverse transform, applied to (u, v).
    int x = u, y = v;
    // `width` and `height` are the picture's, with sides already swapped for quarter turns. A 1920
    // x 1080 buffer turned by 90 shows as 1080 x 1920, and its shown pixel (0, 0) comes from
    // buffer pixel (0, 1079).
    switch (transform) {
    case WL_OUTPUT_TRANSFORM_90:  // undone by 270
        x = v;
        y = width - 1 - u;
        break;
    case WL_OUTPUT_TRANSFORM_180:
        x = width - 1 - u;
        y = height - 1 - v;
        break;
    case WL_OUTPUT_TRANSFORM_270:  // undone by 90
        x = height - 1 - v;
        y = u;
        break;
    case WL_OUTPUT_TRANSFORM_FLIPPED:
        x = width - 1 - u;
        break;
    case WL_OUTPUT_TRANSFORM_FLIPPED_90:
        x = v;
        y = u;
        break;
    case WL_OUTPUT_TRANSFORM_FLIPPED_180:
        y = height - 1 - v;
        break;
    case WL_OUTPUT_TRANSFORM_FLIPPED_270:
        x = height - 1 - v;
        y = width - 1 - u;
        break;
    default:
        break;
    }
    *bufferX = x;
    *bufferY = y;
}

namespace {

// The output an event is for, noted as changed when it comes after the description.
WaylandOutput* Of(void* data)
{
    WaylandOutput* output = static_cast<WaylandOutput*>(data);
    // Sticky: later events never clear it, and those before `described` is set only fill in
    // values.
    output->changed = output->changed || output->described;
    return output;
}

void OnGeometry(void* data, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*,
                const char*, int32_t transform)
{
    Of(data)->transform = transform;
}

void OnMode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t)
{
    WaylandOutput* output = Of(data);
    // Other modes the output merely supports are not stored.
    if (flags & WL_OUTPUT_MODE_CURRENT) {
        output->modeWidth = width;
        output->modeHeight = height;
    }
}

void OnDone(void* data, wl_output*)
{
    Of(data);
}
void OnScale(void* data, wl_output*, int32_t)
{
    // The value is not needed, as density comes from the mode over the logical size.
    Of(data);
}
void OnText(void* data, wl_output*, const char*)
{
    Of(data);
}

const wl_output_listener kOutputListener = {OnGeometry, OnMode, OnDone, OnScale, OnText, OnText};

void OnLogicalPosition(void* data, zxdg_output_v1*, int32_t x, int32_t y)
{
    Of(data)->geometry.logicalX = x;
    Of(data)->geometry.logicalY = y;
}

void OnLogicalSize(void* data, zxdg_output_v1*, int32_t width, int32_t height)
{
    Of(data)->geometry.logicalWidth = width;
    Of(data)->geometry.logicalHeight = height;
    // Set by the size alone; without a position event the output stays at logical (0, 0).
    Of(data)->logicalKnown = true;
}

void OnXdgDone(void* data, zxdg_output_v1*)
{
    Of(data);
}
void OnXdgText(void* data, zxdg_output_v1*, const char*)
{
    Of(data);
}

const zxdg_output_v1_listener kXdgOutputListener = {OnLogicalPosition, OnLogicalSize, OnXdgDone,
                                                    OnXdgText, OnXdgText};

}  // namespace

void WaylandOutput::DestroyOutput(wl_output* output)
{
    // An older object does not know the release request, so only the client's proxy is destroyed.
    if (wl_output_get_version(output) >= WL_OUTPUT_RELEASE_SINCE_VERSION)
        wl_output_release(output);
    else
        wl_output_destroy(output);
}

void WaylandOutput::DestroyXdgOutput(zxdg_output_v1* output)
{
    zxdg_output_v1_destroy(output);
}

bool WaylandOutput::Bind(wl_registry* registry, uint32_t globalName, uint32_t version)
{
    // Version 3 brings the release request; what is described comes with round trips, so
    // the done event of version 2 is not needed.
    output = decltype(output)(static_cast<wl_output*>(
        wl_registry_bind(registry, globalName, &wl_output_interface, std::min(version, 3u))));
    name = globalName;
    // The listener keeps `this`, so the object must stay at its address while bound.
    return output && wl_output_add_listener(output.Get(), &kOutputListener, this) == 0;
}

bool WaylandOutput::Describe(zxdg_output_manager_v1* manager)
{
    xdgOutput = decltype(xdgOutput)(zxdg_output_manager_v1_get_xdg_output(manager, output.Get()));
    return xdgOutput &&
           zxdg_output_v1_add_listener(xdgOutput.Get(), &kXdgOutputListener, this) == 0;
}

bool WaylandOutput::Complete()
{
    if (!logicalKnown || modeWidth <= 0 || modeHeight <= 0 || geometry.logicalWidth <= 0 ||
        geometry.logicalHeight <= 0)
        return false;
    // Done after the events, since mode and transform arrive separately: 1920 x 1080 turned a
    // quarter becomes 1080 x 1920.
    geometry.physicalWidth = SwapsSides(transform) ? modeHeight : modeWidth;
    geometry.physicalHeight = SwapsSides(transform) ? modeWidth : modeHeight;
    return true;
}

}  // namespace linux_platform
