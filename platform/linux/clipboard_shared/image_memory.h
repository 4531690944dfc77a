// The clipboard owner's memory for one image, of one of two kinds.
//
// Shared: a memory file that the owner makes and keeps, sized once and sealed at that size,
// so that neither side can shrink it under the other's mapping (which would end the other
// with SIGBUS). A capture handed to the running owner writes its pixels straight into it,
// and the owner serves them from there: the pixels cross no socket. The owner hands the same
// memory to the next capture of the same size, whose writes then find every page in place.
//
// Private: anonymous memory in huge pages, which the pixels reach through the socket. A
// memory file gets no huge pages here, and making and faulting in a fresh one costs more
// than copying a frame through a socket into fresh huge pages (docs/design.md): an image of a size
// the owner has no shared memory for goes there, and the owner copies it into shared memory
// afterwards, while it waits for the next capture. An image larger than the frame of a common
// screen goes into shared memory as it arrives instead: the copy would hold it twice, and private
// memory has every page in place before the first pixel comes, for whatever size the headers
// announce.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <utility>

#include "platform/linux/posix/huge_block.h"
#include "platform/linux/posix/unique_descriptor.h"
#include "platform/linux/posix/unique_mapping.h"

namespace linux_platform {

// Given back when it goes; move-only.
struct ImageMemory {
    ImageMemory() = default;
    ImageMemory(ImageMemory&& other) noexcept
        : fd(std::move(other.fd)),
          shared(std::move(other.shared)),
          block(std::move(other.block)),
          bytes(std::exchange(other.bytes, nullptr)),
          size(std::exchange(other.size, 0))
    {
    }
    ImageMemory& operator=(ImageMemory&& other) noexcept
    {
        // The mapping goes before the file, as when it is destroyed.
        shared = std::move(other.shared);
        fd = std::move(other.fd);
        block = std::move(other.block);
        bytes = std::exchange(other.bytes, nullptr);
        size = std::exchange(other.size, 0);
        return *this;
    }

    UniqueDescriptor fd;       // the memory file, for shared memory
    UniqueMapping shared;      // its mapping
    HugeBlock block;           // private memory
    uint8_t* bytes = nullptr;  // `size` bytes, in one or the other
    size_t size = 0;

    bool Shared() const { return fd.Valid(); }
};

// The owner's side: fresh memory of `size` bytes, zero-filled. Private memory has its pages
// in place; shared memory gets them as it is first written. False, with nothing kept, when
// the memory cannot be had.
bool MakeImageMemory(size_t size, bool shared, ImageMemory* memory);

// The capture's side: `fd` mapped for writing, when it is a memory file that nobody can
// resize and that has exactly `size` bytes; nothing otherwise. Its pages are put in place at
// once, as the whole of it is about to be written.
UniqueMapping MapOwnersImageMemory(int fd, size_t size);

}  // namespace linux_platform
