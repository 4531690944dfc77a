// Frame-sized blocks of memory: the pixel buffers of a capture and the clipboard owner's copy
// of an image.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <utility>

#include "platform/linux/process/unique_mapping.h"

namespace linux_platform {

// Anonymous memory laid out for transparent huge pages: 2 MiB aligned, rounded up to whole
// huge pages and advised as such. A fresh block of ordinary pages costs one fault per 4 KiB
// on first touch (about 2000 for a 1080p frame), which was most of the time of writing it.
// Zero-filled like any fresh mapping; falls back to ordinary pages when none are free. A
// block smaller than a huge page is a plain mapping of its size. Unmapped when it goes;
// move-only.
struct HugeBlock {
    HugeBlock() = default;
    HugeBlock(HugeBlock&& other) noexcept
        : bytes(std::exchange(other.bytes, nullptr)),
          size(std::exchange(other.size, 0)),
          mapping(std::move(other.mapping))
    {
    }
    HugeBlock& operator=(HugeBlock&& other) noexcept
    {
        mapping = std::move(other.mapping);
        bytes = std::exchange(other.bytes, nullptr);
        size = std::exchange(other.size, 0);
        return *this;
    }

    uint8_t* bytes = nullptr;  // `size` usable bytes, 2 MiB aligned when that large
    size_t size = 0;
    UniqueMapping mapping;  // what to unmap
};

// False, with `block` empty, when the memory cannot be had.
bool MapHugeBlock(size_t size, HugeBlock* block);

// Faults the whole block in now, while there is time to spare, rather than page by page
// when it is first written.
void PrefaultHugeBlock(const HugeBlock& block);

}  // namespace linux_platform
