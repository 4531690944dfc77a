/*
 * Sizes one stretch of shared memory for all outputs, then hands out a buffer in an output's
 * stretch on request. Make must succeed before BufferFor gives anything, and the part index
 * follows the order of the outputs passed to Make. BufferFor remakes a part's buffer only when the
 * frame's format or shape changes. Reset drops everything, and with it the pixel pointers handed
 * out earlier.
 */
#include "platform/linux/wayland/wayland_shm_pool.h"

#include <stdint.h>

#include <new>

#include "platform/linux/process/memory_file.h"
#include "platform/linux/process/unique_descriptor.h"

namespace linux_platform {
namespace {

constexpr uint64_t kPage = 4096;

// Integer division drops the remainder, so an exact multiple stays as it is; `step` must not be
// zero. A row 1366 pixels wide takes 5464 bytes and becomes 5632.
uint64_t RoundUp(uint64_t value, uint64_t step)
{
    return (value + step - 1) / step * step;
}

}  // namespace

void WaylandShmPool::DestroyPool(wl_shm_pool* pool)
{
    wl_shm_pool_destroy(pool);
}

void WaylandShmPool::DestroyBuffer(wl_buffer* buffer)
{
    wl_buffer_destroy(buffer);
}

bool WaylandShmPool::Make(wl_shm* shm, const WaylandOutputs& outputs)
{
    Reset();
    std::vector<Part> parts;
    uint64_t size = 0;
    try {
        for (const std::unique_ptr<WaylandOutput>& output : outputs) {
            // A compositor may pad its rows; room for that costs nothing it does not write.
            const uint64_t row = RoundUp(static_cast<uint64_t>(output->modeWidth) * 4, 256);
            Part part;
            // Each room is a whole number of pages, so every part starts on a page boundary and no
            // two share a page.
            part.offset = static_cast<size_t>(size);
            part.room = static_cast<size_t>(
                RoundUp(row * static_cast<uint64_t>(output->modeHeight), kPage));
            size += part.room;
            if (size > INT32_MAX)  // the pool's size is a 32-bit request argument
                return false;
            parts.push_back(std::move(part));
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (size == 0)
        return false;
    UniqueDescriptor file = MakeFixedSizeMemoryFile("screen capture", static_cast<size_t>(size));
    if (!file.Valid())
        return false;
    UniqueMapping mapping = MapSharedUnforked(file.Get(), static_cast<size_t>(size));
    if (!mapping.Valid())
        return false;
    // The library sends a copy of the descriptor with the request; ours closes here.
    decltype(pool_) pool(wl_shm_create_pool(shm, file.Get(), static_cast<int32_t>(size)));
    if (!pool)
        return false;
    // The members are set only once every step has succeeded, so an early return leaves the pool
    // empty and Valid() false.
    mapping_ = std::move(mapping);
    pool_ = std::move(pool);
    parts_ = std::move(parts);
    return true;
}

wl_buffer* WaylandShmPool::BufferFor(size_t part, uint32_t format, int width, int height,
                                     uint32_t stride, uint8_t** bytes)
{
    if (!Valid() || part >= parts_.size() || width <= 0 || height <= 0)
        return nullptr;
    Part& kept = parts_[part];
    // Multiplied in 64 bits so that the product cannot wrap. With a height of at least 1, this
    // also keeps `stride` within the int32_t it is cast to below.
    if (uint64_t{stride} * static_cast<uint64_t>(height) > kept.room)
        return nullptr;
    if (!kept.buffer || kept.format != format || kept.width != width || kept.height != height ||
        kept.stride != stride) {
        // If making the new buffer fails, the part is left without one, and the next call tries
        // again whatever shape is recorded.
        kept.buffer.Reset();
        kept.buffer = decltype(kept.buffer)(
            wl_shm_pool_create_buffer(pool_.Get(), static_cast<int32_t>(kept.offset), width, height,
                                      static_cast<int32_t>(stride), format));
        if (!kept.buffer)
            return nullptr;
        kept.format = format;
        kept.width = width;
        kept.height = height;
        kept.stride = stride;
    }
    *bytes = mapping_.Bytes() + kept.offset;
    return kept.buffer.Get();
}

void WaylandShmPool::Reset()
{
    parts_.clear();
    pool_.Reset();
    mapping_.Reset();
}

}  // namespace linux_platform
