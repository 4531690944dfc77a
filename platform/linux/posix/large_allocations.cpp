#include "platform/linux/posix/large_allocations.h"

#include <malloc.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include <atomic>

#include "platform/linux/posix/huge_block.h"

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* block, size_t size);
void __real_free(void* block);
}

namespace linux_platform {

namespace {

// A frame's reply or two at a time per thread; a block that finds no slot is the C library's.
constexpr int kSlots = 32;

enum SlotState { kFree, kBusy, kLive };

// Constant-initialised and trivially destroyed, so that allocations before the module's
// constructors and after its destructors find it as it should be.
struct Slot {
    std::atomic<int> state{kFree};
    std::atomic<uint8_t*> bytes{nullptr};  // what the caller got
    size_t size = 0;                       // how many bytes from there are the block's
    void* start = nullptr;                 // the mapping, to unmap
    size_t length = 0;
};

Slot slots[kSlots];
std::atomic<int> live{0};

// A fresh block, zero-filled as every fresh mapping is.
void* Allocate(size_t size)
{
    HugeBlock fresh;
    if (!MapHugeBlock(size, &fresh))
        return nullptr;
    const size_t length = fresh.mapping.Length();
    auto* start = static_cast<uint8_t*>(fresh.mapping.Release());
    for (Slot& slot : slots) {
        int expected = kFree;
        if (!slot.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire))
            continue;
        slot.bytes.store(fresh.bytes, std::memory_order_relaxed);
        slot.size = static_cast<size_t>(start + length - fresh.bytes);
        slot.start = start;
        slot.length = length;
        live.fetch_add(1, std::memory_order_relaxed);
        slot.state.store(kLive, std::memory_order_release);
        return fresh.bytes;
    }
    munmap(start, length);
    return nullptr;
}

Slot* Find(void* bytes)
{
    if (live.load(std::memory_order_relaxed) == 0)
        return nullptr;
    for (Slot& slot : slots) {
        if (slot.state.load(std::memory_order_acquire) == kLive &&
            slot.bytes.load(std::memory_order_relaxed) == bytes)
            return &slot;
    }
    return nullptr;
}

// Unmapped at once, as the C library gives back a block past its mapping bound: memory kept
// for a later block paid for no target once the kept X11 segment took the image replies out
// of the loop (docs/design.md, "The cold process").
void Release(Slot* slot)
{
    slot->state.store(kBusy, std::memory_order_relaxed);
    void* start = slot->start;
    const size_t length = slot->length;
    slot->bytes.store(nullptr, std::memory_order_relaxed);
    slot->start = nullptr;
    live.fetch_sub(1, std::memory_order_relaxed);
    slot->state.store(kFree, std::memory_order_release);
    munmap(start, length);
}

}  // namespace

int LiveLargeAllocations()
{
    return live.load();
}

}  // namespace linux_platform

using linux_platform::kLargeAllocationFrom;

extern "C" void* __wrap_malloc(size_t size)
{
    if (size >= kLargeAllocationFrom) {
        if (void* block = linux_platform::Allocate(size))
            return block;
    }
    return __real_malloc(size);
}

extern "C" void* __wrap_calloc(size_t count, size_t size)
{
    // A fresh mapping is zero-filled already.
    if (count != 0 && size <= SIZE_MAX / count && count * size >= kLargeAllocationFrom) {
        if (void* block = linux_platform::Allocate(count * size))
            return block;
    }
    return __real_calloc(count, size);
}

extern "C" void* __wrap_realloc(void* block, size_t size)
{
    if (!block)
        return __wrap_malloc(size);
    if (linux_platform::Slot* slot = linux_platform::Find(block)) {
        if (size == 0) {
            linux_platform::Release(slot);
            return nullptr;
        }
        if (size <= slot->size)
            return block;
        void* moved = __wrap_malloc(size);
        if (!moved)
            return nullptr;
        memcpy(moved, block, slot->size);
        linux_platform::Release(slot);
        return moved;
    }
    if (size >= kLargeAllocationFrom) {
        if (void* moved = linux_platform::Allocate(size)) {
            const size_t had = malloc_usable_size(block);
            memcpy(moved, block, had < size ? had : size);
            __real_free(block);
            return moved;
        }
    }
    return __real_realloc(block, size);
}

extern "C" void __wrap_free(void* block)
{
    if (!block)
        return;
    if (linux_platform::Slot* slot = linux_platform::Find(block))
        linux_platform::Release(slot);
    else
        __real_free(block);
}
