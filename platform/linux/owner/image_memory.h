// The memory of one clipboard image: a memory file sealed at its size, so that neither the
// capture nor the owner can shrink it under the other's mapping (which would end the other
// with SIGBUS). The capture writes its pixels into one and hands it to the owner program,
// which serves them from there: the pixels cross no socket. The owner gives the memory of the
// image it drops back to the next capture, whose writes then find every page in place.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/linux/process/unique_descriptor.h"
#include "platform/linux/process/unique_mapping.h"

namespace linux_platform {

// Given back when it goes; move-only. The mapping is declared after the file so that it goes
// first, as it was made last.
struct ImageMemory {
    uint8_t* Bytes() const { return mapping.Bytes(); }  // `Size()` bytes, in the file
    size_t Size() const { return mapping.Length(); }

    ForkClosedDescriptor fd;  // the memory file; a child made by fork alone does not keep it
    UniqueMapping mapping;    // its mapping
};

// A fresh memory file of `size` bytes, zero-filled, sealed at that size and mapped; its pages
// come as they are first written. False, with nothing kept, when the memory cannot be had.
bool MakeImageMemory(size_t size, ImageMemory* memory);

// The memory file `fd` that the other side handed over, mapped for reading and writing whole,
// when it is one that nobody can resize and that has `needed` bytes at least; false, with
// nothing kept, otherwise. `populate` puts the pages in place at once, for memory that is
// about to be written whole.
bool MapImageMemory(ForkClosedDescriptor fd, size_t needed, bool populate, ImageMemory* memory);

// An empty memory file that can take the seals, marked for fork; invalid when none can be had.
ForkClosedDescriptor MakeMemoryFile();

}  // namespace linux_platform
