// Global memory blocks: movable in name only (a block never moves, so a lock is just its
// address), always zero-filled, lock counted.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <new>

#include "platform/win32.h"

namespace {

constexpr uint32_t kBlockMagic = 0x476C6F42;  // "GloB"

// Large blocks come straight from the kernel: zero without a pass over them, and given back
// whole when freed instead of lingering in the heap.
constexpr size_t kMappedFrom = 128 * 1024;

// Blocks of a screen's pixels are written once right after they are made, so faulting them in
// 4 KiB at a time dominates the pixel read (about 2000 faults at 1080p). Blocks this large are
// aligned to and offered as 2 MiB pages where the kernel has them to give.
constexpr size_t kHugePage = 2 * 1024 * 1024;

struct Block {
    uint32_t magic = kBlockMagic;
    unsigned locks = 0;
    bool mapped = false;
    size_t size = 0;
    void* data = nullptr;
    size_t mappedSize = 0;  // mapped blocks: the length of the mapping at `data`
};

// A zero-filled mapping of at least `size` bytes, huge-page aligned when that large.
void* MapZeroed(size_t size, size_t* mappedSize)
{
    const int protection = PROT_READ | PROT_WRITE;
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS;
    if (size < kHugePage) {
        void* data = mmap(nullptr, size, protection, flags, -1, 0);
        *mappedSize = size;
        return data == MAP_FAILED ? nullptr : data;
    }
    if (size > SIZE_MAX - 2 * kHugePage)
        return nullptr;  // no such mapping, and the rounding below would wrap
    const size_t rounded = (size + kHugePage - 1) & ~(kHugePage - 1);
    void* raw = mmap(nullptr, rounded + kHugePage, protection, flags, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    // Trim to an aligned range: the kernel backs only aligned 2 MiB ranges with huge pages.
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > start)
        munmap(raw, aligned - start);
    const size_t tail = (start + rounded + kHugePage) - (aligned + rounded);
    if (tail > 0)
        munmap(reinterpret_cast<void*>(aligned + rounded), tail);
    void* data = reinterpret_cast<void*>(aligned);
    madvise(data, rounded, MADV_HUGEPAGE);  // advice only: without it the pages are small
    *mappedSize = rounded;
    return data;
}

Block* AsBlock(HGLOBAL handle)
{
    if (!handle)
        return nullptr;
    uint32_t magic;
    memcpy(&magic, handle, sizeof magic);
    return magic == kBlockMagic ? static_cast<Block*>(handle) : nullptr;
}

}  // namespace

extern "C" {

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes)
{
    // Fixed blocks, whose handle is their address, are not offered.
    if (!(flags & GMEM_MOVEABLE) || (flags & ~UINT{GMEM_MOVEABLE | GMEM_ZEROINIT}))
        return nullptr;
    Block* block = new (std::nothrow) Block;
    if (!block)
        return nullptr;
    block->size = bytes > 0 ? bytes : 1;
    if (block->size >= kMappedFrom) {
        block->data = MapZeroed(block->size, &block->mappedSize);
        block->mapped = true;
    } else {
        block->data = calloc(1, block->size);
    }
    if (!block->data) {
        delete block;
        return nullptr;
    }
    return block;
}

LPVOID GlobalLock(HGLOBAL handle)
{
    Block* block = AsBlock(handle);
    if (!block)
        return nullptr;
    ++block->locks;
    return block->data;
}

// True while the block is still locked.
BOOL GlobalUnlock(HGLOBAL handle)
{
    Block* block = AsBlock(handle);
    if (!block || block->locks == 0)
        return FALSE;
    --block->locks;
    return block->locks > 0;
}

// Frees the block whatever its lock count, as the original does; null means done.
HGLOBAL GlobalFree(HGLOBAL handle)
{
    Block* block = AsBlock(handle);
    if (!block)
        return handle;
    if (block->mapped)
        munmap(block->data, block->mappedSize);
    else
        free(block->data);
    block->magic = 0;
    delete block;
    return nullptr;
}

}  // extern "C"
