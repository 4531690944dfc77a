// Memory the compositor writes frames into, kept from copy to copy with its connection: one
// memory file shared with the compositor as one wl_shm pool, a part of it for each output, and
// the buffer made last in each part. A frame into a kept buffer costs the compositor no new
// mapping and no fresh pages, and the pixel read no fresh mapping either; a fresh memory file
// costs several times the frame itself (docs/design.md, "Wayland").
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <wayland-client.h>

#include <vector>

#include "platform/linux/process/unique_mapping.h"
#include "platform/linux/wayland/wayland_connection.h"
#include "platform/linux/wayland/wayland_outputs.h"

namespace linux_platform {

// Owns our mapping and the pool's and buffers' protocol objects; destroying them queues their
// requests, which go out with the connection's next flush. The memory file goes to the
// compositor as the pool is made and is not kept here: it is sealed at its size first, so that
// the compositor cannot cut the pages from under the pixel read. The mapping is not inherited
// by a forked child, which could neither use the pool nor give it back.
class WaylandShmPool {
public:
    WaylandShmPool() = default;
    WaylandShmPool(const WaylandShmPool&) = delete;
    WaylandShmPool& operator=(const WaylandShmPool&) = delete;

    // Makes the pool with a part for each of `outputs`, as large as a frame of the whole output
    // in four bytes a pixel. False, holding nothing, when it cannot be had: no memory, a size
    // past what a pool can hold or past the process's file size limit (sizing the memory file
    // would raise SIGXFSZ).
    bool Make(wl_shm* shm, const WaylandOutputs& outputs);

    bool Valid() const { return mapping_.Valid(); }

    // The buffer of part `part` for a frame of this wl_shm format and shape: the one made last
    // when it has the same, else one made now; `*bytes` is where its pixels lie. Null when the
    // frame does not fit the part or the buffer cannot be made.
    wl_buffer* BufferFor(size_t part, uint32_t format, int width, int height, uint32_t stride,
                         uint8_t** bytes);

    void Reset();

private:
    // The generated destructors are static to each file that includes their header.
    static void DestroyPool(wl_shm_pool* pool);
    static void DestroyBuffer(wl_buffer* buffer);

    struct Part {
        size_t offset = 0;
        size_t room = 0;
        WaylandObject<wl_buffer, DestroyBuffer> buffer;
        uint32_t format = 0;
        int width = 0;
        int height = 0;
        uint32_t stride = 0;
    };

    UniqueMapping mapping_;
    WaylandObject<wl_shm_pool, DestroyPool> pool_;
    std::vector<Part> parts_;  // after the pool: the buffers go first
};

}  // namespace linux_platform
