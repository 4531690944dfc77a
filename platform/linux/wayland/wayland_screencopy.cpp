#include "platform/linux/wayland/wayland_screencopy.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <wayland-client.h>

#include <algorithm>
#include <memory>
#include <new>

#include "platform/linux/portal/portal_screenshot.h"
#include "platform/linux/wayland/wayland_compositor.h"
#include "platform/linux/wayland/wayland_kept_connection.h"
#include "platform/linux/wayland/wayland_outputs.h"
#include "platform/linux/wayland/wayland_shm_pool.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace linux_platform {
namespace {

// The pool lent to one copy (wayland_kept_connection.h), given back when the copy is done with
// it, unless its memory became the bitmap's pixels, which give it back themselves.
class PoolLoan {
public:
    explicit PoolLoan(const WaylandConnectionUse& use) : pool_(use.LendPool(&token_)) {}
    ~PoolLoan()
    {
        if (pool_)
            ReturnWaylandPool(token_, 0);
    }
    PoolLoan(const PoolLoan&) = delete;
    PoolLoan& operator=(const PoolLoan&) = delete;

    WaylandShmPool* Pool() const { return pool_; }
    // For the pixels' release: the loan is theirs from now on.
    void* HandOver()
    {
        pool_ = nullptr;
        return token_;
    }

private:
    void* token_ = nullptr;
    WaylandShmPool* pool_;
};

// One buffer the compositor filled with a region of an output: a part of the lent pool, or
// memory of its own when there is no pool or the frame does not fit the output's part.
struct Capture {
    SharedBuffer memory;
    bool inPool = false;
    ShmPicture picture;
};

// Where an output's pixels come from: the logical region [x, x + width) x [y, y + height) of
// output number `index` of the compositor into `capture`, in `pool`'s part for that output when
// there is a pool. Screencopy is the one source; a compositor offering only
// ext_image_copy_capture_manager_v1 would get a second one, chosen in OpenWaylandBackend.
using RegionSource = bool (*)(WaylandCompositor* compositor, size_t index, int x, int y, int width,
                              int height, WaylandShmPool* pool, Capture* capture);

struct FrameState {
    uint32_t shmFormat = 0;
    int width = 0;
    int height = 0;
    uint32_t stride = 0;
    bool shmOffered = false;
    bool described = false;  // every buffer kind announced (or failed)
    bool yInvert = false;
    bool finished = false;  // ready or failed
    bool failed = false;
    uint32_t version = 0;
};

FrameState* State(void* data)
{
    return static_cast<FrameState*>(data);
}

void OnBuffer(void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t width,
              uint32_t height, uint32_t stride)
{
    FrameState* state = State(data);
    if (!state->shmOffered && width <= INT32_MAX && height <= INT32_MAX) {
        state->shmFormat = format;
        state->width = static_cast<int>(width);
        state->height = static_cast<int>(height);
        state->stride = stride;
        state->shmOffered = true;
    }
    if (state->version < ZWLR_SCREENCOPY_FRAME_V1_BUFFER_DONE_SINCE_VERSION)
        state->described = true;
}

void OnFlags(void* data, zwlr_screencopy_frame_v1*, uint32_t flags)
{
    State(data)->yInvert = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
}

void OnReady(void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t)
{
    State(data)->finished = true;
}

void OnFailed(void* data, zwlr_screencopy_frame_v1*)
{
    FrameState* state = State(data);
    state->failed = state->finished = state->described = true;
}

void OnDamage(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void OnDmabuf(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {}

void OnBufferDone(void* data, zwlr_screencopy_frame_v1*)
{
    State(data)->described = true;
}

const zwlr_screencopy_frame_v1_listener kFrameListener = {OnBuffer, OnFlags,  OnReady,     OnFailed,
                                                          OnDamage, OnDmabuf, OnBufferDone};

bool ScreencopyRegion(WaylandCompositor* compositor, size_t index, int x, int y, int width,
                      int height, WaylandShmPool* pool, Capture* capture)
{
    FrameState state;
    WaylandObject<zwlr_screencopy_frame_v1, zwlr_screencopy_frame_v1_destroy> frame(
        zwlr_screencopy_manager_v1_capture_output_region(compositor->screencopy.Get(), 0,
                                                         compositor->outputs[index]->output.Get(),
                                                         x, y, width, height));
    if (!frame)
        return false;
    state.version = zwlr_screencopy_frame_v1_get_version(frame.Get());
    if (zwlr_screencopy_frame_v1_add_listener(frame.Get(), &kFrameListener, &state) != 0 ||
        !compositor->display.DispatchUntil(&state.described) || state.failed || !state.shmOffered ||
        state.width <= 0 || state.height <= 0)
        return false;

    // A format the conversion cannot read is refused here, before anything is copied.
    PixelFormat format;
    if (!ShmFormatPixels(state.shmFormat, &format))
        return false;
    const uint64_t pixelBytes = static_cast<uint64_t>(format.bitsPerPixel / 8);
    const uint64_t size = uint64_t{state.stride} * static_cast<uint64_t>(state.height);
    if (uint64_t{state.stride} < pixelBytes * static_cast<uint64_t>(state.width) ||
        size > INT32_MAX)
        return false;

    uint8_t* bytes = nullptr;
    wl_buffer* buffer = pool ? pool->BufferFor(index, state.shmFormat, state.width, state.height,
                                               state.stride, &bytes)
                             : nullptr;
    WaylandObject<wl_shm_pool, wl_shm_pool_destroy> ownPool;
    WaylandObject<wl_buffer, wl_buffer_destroy> ownBuffer;
    capture->inPool = buffer != nullptr;
    if (!buffer) {
        if (!capture->memory.Make(static_cast<size_t>(size)))
            return false;
        ownPool = decltype(ownPool)(wl_shm_create_pool(
            compositor->shm.Get(), capture->memory.file.Get(), static_cast<int32_t>(size)));
        if (!ownPool)
            return false;
        ownBuffer = decltype(ownBuffer)(
            wl_shm_pool_create_buffer(ownPool.Get(), 0, state.width, state.height,
                                      static_cast<int32_t>(state.stride), state.shmFormat));
        if (!ownBuffer)
            return false;
        buffer = ownBuffer.Get();
        bytes = capture->memory.mapping.Bytes();
    }
    zwlr_screencopy_frame_v1_copy(frame.Get(), buffer);
    if (!compositor->display.DispatchUntil(&state.finished) || state.failed)
        return false;
    capture->picture.bytes = bytes;
    capture->picture.format = format;
    capture->picture.width = state.width;
    capture->picture.height = state.height;
    capture->picture.stride = state.stride;
    capture->picture.yInvert = state.yInvert;
    return true;
}

// The screencopy manager is the source here; see RegionSource.
const RegionSource kRegionSource = ScreencopyRegion;

// One output's share of a copy: its part of the rectangle, in its own pixels, and the buffer
// that holds it, whose top left shows the output's pixel (originX, originY).
struct OutputShare {
    ScreenPart part = {0, 0, 0, 0};
    int64_t originX = 0;
    int64_t originY = 0;
    Capture capture;

    bool Empty() const { return part.left >= part.right || part.top >= part.bottom; }
};

ScreenPart PartOf(const OutputGeometry& g, const ScreenPart& wanted)
{
    return {std::max(wanted.left, g.screenX) - g.screenX,
            std::max(wanted.top, g.screenY) - g.screenY,
            std::min(wanted.right, g.screenX + g.physicalWidth) - g.screenX,
            std::min(wanted.bottom, g.screenY + g.physicalHeight) - g.screenY};
}

// Captures the part of the screen rectangle `wanted` that output number `index` shows, if any.
bool CaptureShare(WaylandCompositor* compositor, size_t index, const ScreenPart& wanted,
                  WaylandShmPool* pool, OutputShare* share)
{
    const WaylandOutput& output = *compositor->outputs[index];
    const OutputGeometry& g = output.geometry;
    const int32_t transform = output.transform;
    share->part = PartOf(g, wanted);
    if (share->Empty())
        return true;
    const ScreenPart& part = share->part;
    // The logical region that covers it, and the output pixel its buffer starts at: at a
    // whole scale, its logical edges times the scale. Elsewhere the whole output is taken and
    // the part cut from it: at a fractional scale (the compositor's own scale and rounding are
    // not known here), and on an output turned a quarter either way, where compositors
    // disagree on where a region lies (wlroots 0.15 turns it the wrong way round).
    const bool whole =
        transform == WL_OUTPUT_TRANSFORM_90 || transform == WL_OUTPUT_TRANSFORM_270 ||
        g.physicalWidth % g.logicalWidth != 0 || g.physicalHeight % g.logicalHeight != 0 ||
        g.physicalWidth / g.logicalWidth != g.physicalHeight / g.logicalHeight;
    int64_t x0 = 0, y0 = 0, x1 = g.logicalWidth, y1 = g.logicalHeight, scale = 1;
    if (!whole) {
        scale = g.physicalWidth / g.logicalWidth;  // pixels a logical unit, the same both ways
        x0 = part.left / scale;
        y0 = part.top / scale;
        x1 = (part.right + scale - 1) / scale;
        y1 = (part.bottom + scale - 1) / scale;
    }
    share->originX = x0 * scale;
    share->originY = y0 * scale;
    return kRegionSource(compositor, index, static_cast<int>(x0), static_cast<int>(y0),
                         static_cast<int>(x1 - x0), static_cast<int>(y1 - y0), pool,
                         &share->capture);
}

void UnmapBlock(void* block, size_t size)
{
    munmap(block, size);
}

// The usual case, a rectangle inside one upright output whose buffer is exactly the rectangle
// in the screen's layout (alpha or padding in the fourth byte, which the pixel read ignores):
// the buffer's memory becomes the pixels as it is, the lent pool's until the pixels go.
bool Adopt(OutputShare* share, int32_t transform, const ScreenPart& wanted, PoolLoan* loan,
           PixelStorage* out)
{
    const ShmPicture& picture = share->capture.picture;
    const int64_t width = wanted.right - wanted.left, height = wanted.bottom - wanted.top;
    if (transform != WL_OUTPUT_TRANSFORM_NORMAL || picture.yInvert ||
        picture.format.bitsPerPixel != 32 ||
        picture.format.redMask != kWaylandScreenFormat.redMask ||
        picture.format.greenMask != kWaylandScreenFormat.greenMask ||
        picture.format.blueMask != kWaylandScreenFormat.blueMask ||
        share->originX != share->part.left || share->originY != share->part.top ||
        share->part.right - share->part.left != width ||
        share->part.bottom - share->part.top != height || picture.width != width ||
        picture.height != height || picture.stride != static_cast<size_t>(width) * 4)
        return false;
    out->bytes = const_cast<uint8_t*>(picture.bytes);
    out->stride = picture.stride;
    if (share->capture.inPool) {
        out->block = loan->HandOver();
        out->blockSize = 0;
        out->release = ReturnWaylandPool;
        return true;
    }
    out->blockSize = share->capture.memory.mapping.Length();
    out->block = share->capture.memory.mapping.Release();
    out->release = UnmapBlock;
    return true;
}

bool CopyOn(WaylandCompositor* compositor, const WaylandConnectionUse& use, int x, int y, int width,
            int height, PixelStorage* out)
{
    const size_t stride = RowBytes(kWaylandScreenFormat, width);
    if (stride == 0)
        return false;
    const ScreenPart wanted = {x, y, int64_t{x} + width, int64_t{y} + height};
    const WaylandOutputs& outputs = compositor->outputs;
    size_t crossed = 0;
    for (const std::unique_ptr<WaylandOutput>& output : outputs) {
        const ScreenPart part = PartOf(output->geometry, wanted);
        crossed += part.left < part.right && part.top < part.bottom;
    }
    PoolLoan loan(use);
    std::unique_ptr<uint8_t, decltype(&free)> block(nullptr, free);
    for (size_t index = 0; index < outputs.size(); ++index) {
        OutputShare share;
        if (!CaptureShare(compositor, index, wanted, loan.Pool(), &share))
            return false;
        if (share.Empty())
            continue;
        if (crossed == 1 && Adopt(&share, outputs[index]->transform, wanted, &loan, out))
            return true;
        if (!block)
            block.reset(static_cast<uint8_t*>(calloc(static_cast<size_t>(height), stride)));
        if (!block)
            return false;
        const OutputGeometry& g = outputs[index]->geometry;
        uint8_t* at = block.get() +
                      static_cast<size_t>(g.screenY + share.part.top - wanted.top) * stride +
                      static_cast<size_t>(g.screenX + share.part.left - wanted.left) * 4;
        if (!PutPixels(share.capture.picture, outputs[index]->transform, share.originX,
                       share.originY, share.part, at, stride))
            return false;
    }
    if (!block)  // no output shows any of it
        block.reset(static_cast<uint8_t*>(calloc(static_cast<size_t>(height), stride)));
    if (!block)
        return false;
    out->bytes = block.get();
    out->stride = stride;
    out->block = block.release();
    out->release = FreeBlock;
    return true;
}

class WaylandBackend final : public DisplayBackend {
public:
    explicit WaylandBackend(WaylandConnectionUse use) : use_(std::move(use)) {}

    const char* Name() const override { return "Wayland"; }
    CopyPath DefaultPath() const override { return CopyPath::SharedMemory; }

    // The rectangle starts black; each output it crosses fills its own part. Parts that no
    // output shows stay black.
    bool Copy(int x, int y, int width, int height, CopyPath, PixelStorage* out,
              CopyPath* used) override
    {
        *out = PixelStorage();
        // A context inherited through fork() holds the parent's connection, which is not ours.
        if (!use_.Usable() || width <= 0 || height <= 0)
            return false;
        *used = CopyPath::SharedMemory;
        if (CopyOn(&use_.Compositor(), use_, x, y, width, height, out))
            return true;
        // Whatever went wrong (the compositor gone, an output removed, a frame it could not
        // make), the connection may hold a buffer the compositor still writes: the next
        // display context connects afresh.
        use_.Fail();
        return false;
    }

private:
    WaylandConnectionUse use_;
};

}  // namespace

std::unique_ptr<DisplayBackend> OpenWaylandBackend(DisplayScreen* screen)
{
    bool withoutScreencopy = false;
    WaylandConnectionUse use = UseWaylandCompositor(WaylandDeadlineFromNow(), &withoutScreencopy);
    // A compositor without screencopy (GNOME's, KDE's) is reached through the desktop portal;
    // the compositor's connection is not needed for that.
    if (withoutScreencopy)
        return OpenPortalBackend(screen);
    if (!use.Valid())
        return nullptr;
    const DisplayScreen described = use.Compositor().screen;
    std::unique_ptr<DisplayBackend> backend(new (std::nothrow) WaylandBackend(std::move(use)));
    if (backend)
        *screen = described;
    return backend;
}

bool ShmFormatPixels(uint32_t shmFormat, PixelFormat* format)
{
    // Every wl_shm format is little-endian; alpha is left out, as a screen shows none.
    struct Entry {
        uint32_t shm;
        int bitsPerPixel;
        uint32_t red, green, blue;
    };
    static const Entry kFormats[] = {
        {WL_SHM_FORMAT_XRGB8888, 32, 0x00FF0000u, 0x0000FF00u, 0x000000FFu},
        {WL_SHM_FORMAT_ARGB8888, 32, 0x00FF0000u, 0x0000FF00u, 0x000000FFu},
        {WL_SHM_FORMAT_XBGR8888, 32, 0x000000FFu, 0x0000FF00u, 0x00FF0000u},
        {WL_SHM_FORMAT_ABGR8888, 32, 0x000000FFu, 0x0000FF00u, 0x00FF0000u},
        {WL_SHM_FORMAT_RGBX8888, 32, 0xFF000000u, 0x00FF0000u, 0x0000FF00u},
        {WL_SHM_FORMAT_RGBA8888, 32, 0xFF000000u, 0x00FF0000u, 0x0000FF00u},
        {WL_SHM_FORMAT_BGRX8888, 32, 0x0000FF00u, 0x00FF0000u, 0xFF000000u},
        {WL_SHM_FORMAT_BGRA8888, 32, 0x0000FF00u, 0x00FF0000u, 0xFF000000u},
        {WL_SHM_FORMAT_XRGB2101010, 32, 0x3FF00000u, 0x000FFC00u, 0x000003FFu},
        {WL_SHM_FORMAT_ARGB2101010, 32, 0x3FF00000u, 0x000FFC00u, 0x000003FFu},
        {WL_SHM_FORMAT_XBGR2101010, 32, 0x000003FFu, 0x000FFC00u, 0x3FF00000u},
        {WL_SHM_FORMAT_ABGR2101010, 32, 0x000003FFu, 0x000FFC00u, 0x3FF00000u},
        {WL_SHM_FORMAT_RGB888, 24, 0xFF0000u, 0x00FF00u, 0x0000FFu},
        {WL_SHM_FORMAT_BGR888, 24, 0x0000FFu, 0x00FF00u, 0xFF0000u},
        {WL_SHM_FORMAT_RGB565, 16, 0xF800u, 0x07E0u, 0x001Fu},
        {WL_SHM_FORMAT_BGR565, 16, 0x001Fu, 0x07E0u, 0xF800u},
        {WL_SHM_FORMAT_XRGB1555, 16, 0x7C00u, 0x03E0u, 0x001Fu},
        {WL_SHM_FORMAT_ARGB1555, 16, 0x7C00u, 0x03E0u, 0x001Fu},
    };
    for (const Entry& entry : kFormats) {
        if (entry.shm == shmFormat) {
            *format = PixelFormat{entry.bitsPerPixel, 8, false, entry.red, entry.green, entry.blue};
            return true;
        }
    }
    return false;
}

bool PutPixels(const ShmPicture& picture, int32_t transform, int64_t originX, int64_t originY,
               const ScreenPart& part, uint8_t* out, size_t outStride)
{
    const int shownWidth = SwapsSides(transform) ? picture.height : picture.width;
    const int shownHeight = SwapsSides(transform) ? picture.width : picture.height;
    const int64_t firstU = std::max<int64_t>(part.left - originX, 0);
    const int64_t endU = std::min<int64_t>(part.right - originX, shownWidth);
    const int64_t firstV = std::max<int64_t>(part.top - originY, 0);
    const int64_t endV = std::min<int64_t>(part.bottom - originY, shownHeight);
    if (firstU >= endU || firstV >= endV)
        return true;
    const uint8_t* bytes = picture.bytes;
    const size_t pixelBytes = static_cast<size_t>(picture.format.bitsPerPixel / 8);
    const auto target = [&](int64_t u, int64_t v) {
        return out + static_cast<size_t>(v + originY - part.top) * outStride +
               static_cast<size_t>(u + originX - part.left) * 4;
    };
    const auto row = [&](int64_t v) {
        const int64_t r = picture.yInvert ? picture.height - 1 - v : v;
        return bytes + static_cast<size_t>(r) * picture.stride;
    };

    if (transform == WL_OUTPUT_TRANSFORM_NORMAL) {
        for (int64_t v = firstV; v < endV; ++v)
            ConvertRows(picture.format, row(v) + static_cast<size_t>(firstU) * pixelBytes, 0,
                        static_cast<int>(endU - firstU), 1, target(firstU, v));
        return true;
    }
    // Turned: the whole buffer into the screen's format first, top row first, then each
    // pixel from where the transform put it.
    const size_t tightStride = static_cast<size_t>(picture.width) * 4;
    std::unique_ptr<uint8_t, decltype(&free)> tight(
        static_cast<uint8_t*>(malloc(tightStride * static_cast<size_t>(picture.height))), free);
    if (!tight)
        return false;
    const ptrdiff_t step = picture.yInvert ? -static_cast<ptrdiff_t>(picture.stride)
                                           : static_cast<ptrdiff_t>(picture.stride);
    ConvertRows(picture.format, row(0), step, picture.width, picture.height, tight.get());
    for (int64_t v = firstV; v < endV; ++v) {
        uint8_t* to = target(firstU, v);
        for (int64_t u = firstU; u < endU; ++u, to += 4) {
            int bx = 0, by = 0;
            BufferPixel(transform, static_cast<int>(u), static_cast<int>(v), shownWidth,
                        shownHeight, &bx, &by);
            memcpy(to, tight.get() + static_cast<size_t>(by) * tightStride + bx * 4, 4);
        }
    }
    return true;
}

}  // namespace linux_platform
