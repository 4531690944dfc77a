// Global memory blocks: movable in name only (a block never moves, so a lock is just its
// address), always zero-filled, lock counted. A block's handle names it in the layer's table
// (handle_table.h), so a freed or made-up handle is told without reading what it points at.
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <memory>
#include <new>
#include <utility>

#include "platform/linux/process/frame_store.h"
#include "platform/linux/process/huge_block.h"
#include "platform/linux/process/unique_mapping.h"
#include "platform/linux/windows_facade/handle_table.h"
#include "platform/win32.h"

namespace {

// Large blocks come straight from the kernel: zero without a pass over them, and given back
// whole when freed instead of lingering in the heap.
constexpr size_t kMappedFrom = 128 * 1024;

// Blocks of a screen's pixels: from the size frames are kept at (frame_store.h) they are frames
// where one of the size is kept, which the clipboard hands to its owner as they are. Otherwise
// they come in huge pages, as faulting fresh ones in 4 KiB at a time would dominate the pixel
// read.
constexpr size_t kHugeFrom = linux_platform::kKeptFrom;

struct Block final : linux_platform::HandleObject {
    static constexpr linux_platform::HandleKind kKind = linux_platform::HandleKind::GlobalMemory;

    ~Block() override
    {
        if (frame)
            linux_platform::ReleaseFrame(static_cast<uint8_t*>(data));
        else if (!huge.bytes && !mapping.Valid())
            free(data);
    }

    unsigned locks = 0;
    size_t size = 0;
    void* data = nullptr;
    // `data` is this mapping, or lies in this block; otherwise it is the heap's. Both are
    // unmapped as the block is deleted.
    linux_platform::UniqueMapping mapping;
    linux_platform::HugeBlock huge;
    bool frame = false;  // `data` is a frame's
};

Block* AsBlock(HGLOBAL handle)
{
    return linux_platform::Find<Block>(handle);
}

}  // namespace

extern "C" {

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes)
{
    // Fixed blocks, whose handle is their address, are not offered.
    if (!(flags & GMEM_MOVEABLE) || (flags & ~UINT{GMEM_MOVEABLE | GMEM_ZEROINIT}))
        return nullptr;
    std::unique_ptr<Block> block(new (std::nothrow) Block);
    if (!block)
        return nullptr;
    block->size = bytes > 0 ? bytes : 1;
    if (block->size >= kHugeFrom) {
        block->data = linux_platform::TakeKeptFrame(block->size);
        block->frame = block->data != nullptr;
        if (!block->frame && linux_platform::MapHugeBlock(block->size, &block->huge))
            block->data = block->huge.bytes;
    } else if (block->size >= kMappedFrom) {
        void* data =
            mmap(nullptr, block->size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        block->mapping = linux_platform::UniqueMapping(data, block->size);
        block->data = block->mapping.Bytes();
    } else {
        block->data = calloc(1, block->size);
    }
    if (!block->data)
        return nullptr;
    return reinterpret_cast<HGLOBAL>(linux_platform::AddHandle(Block::kKind, std::move(block)));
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
    return linux_platform::Remove<Block>(handle) ? nullptr : handle;
}

}  // extern "C"
