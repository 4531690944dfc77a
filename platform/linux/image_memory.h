// Memory for one clipboard image that the owner process and a capture share: a memory file
// that the owner makes and keeps, sized once and sealed at that size, so that neither side
// can shrink it under the other's mapping (which would end the other with SIGBUS). A capture
// handed to the running owner writes its pixels straight into it, and the owner serves them
// from there: the pixels cross no socket. The owner hands the same memory to the next
// capture of the same size, whose writes then find every page in place; making and faulting
// in a fresh memory file costs more than copying a frame through a socket.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace linux_platform {

struct ImageMemory {
    int fd = -1;
    uint8_t* bytes = nullptr;  // `size` bytes, shared with whoever maps `fd`
    size_t size = 0;

    bool Held() const { return bytes != nullptr; }
};

// The owner's side: a fresh memory file of `size` bytes, sealed, mapped and with its pages
// in place. False, with nothing kept, when the memory cannot be had.
bool MakeImageMemory(size_t size, ImageMemory* memory);
void ReleaseImageMemory(ImageMemory* memory);

// The capture's side: `fd` mapped for writing, when it is a memory file that nobody can
// resize and that has exactly `size` bytes; null otherwise. Its pages are put in place at
// once, as the whole of it is about to be written. Unmap with munmap(mapping, size).
uint8_t* MapOwnersImageMemory(int fd, size_t size);

}  // namespace linux_platform
