// The clipboard owner's memory for one image: a memory file that the owner makes and keeps,
// sized once and sealed at that size, so that neither side can shrink it under the other's
// mapping (which would end the other with SIGBUS). Pixels streamed through the socket are read
// into it; a capture handed to the running owner writes its pixels straight into it, and the
// owner serves them from there: the pixels cross no socket. The owner hands the same memory to
// the next capture of the same size, whose writes then find every page in place.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <utility>

#include "platform/linux/posix/unique_descriptor.h"
#include "platform/linux/posix/unique_mapping.h"

namespace linux_platform {

// Given back when it goes; move-only.
struct ImageMemory {
    ImageMemory() = default;
    ImageMemory(ImageMemory&& other) noexcept
        : fd(std::move(other.fd)),
          mapping(std::move(other.mapping)),
          bytes(std::exchange(other.bytes, nullptr)),
          size(std::exchange(other.size, 0))
    {
    }
    ImageMemory& operator=(ImageMemory&& other) noexcept
    {
        // The mapping goes before the file, as when it is destroyed.
        mapping = std::move(other.mapping);
        fd = std::move(other.fd);
        bytes = std::exchange(other.bytes, nullptr);
        size = std::exchange(other.size, 0);
        return *this;
    }

    UniqueDescriptor fd;       // the memory file
    UniqueMapping mapping;     // its mapping
    uint8_t* bytes = nullptr;  // `size` bytes, in it
    size_t size = 0;
};

// The owner's side: a fresh memory file of `size` bytes, zero-filled, mapped; its pages come
// as they are first written. False, with nothing kept, when the memory cannot be had.
bool MakeImageMemory(size_t size, ImageMemory* memory);

// The capture's side: `fd` mapped for writing, when it is a memory file that nobody can
// resize and that has exactly `size` bytes; nothing otherwise. Its pages are put in place at
// once, as the whole of it is about to be written.
UniqueMapping MapOwnersImageMemory(int fd, size_t size);

}  // namespace linux_platform
