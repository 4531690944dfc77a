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

// The block freed last, kept for the next allocation it can hold: a capture in a loop then
// finds its reply's pages faulted in already, as the C library's own heap would keep them
// for a block under its mapping bound. One block at most: its memory stays with the process.
Slot kept;

struct Mapped {
    uint8_t* bytes;
    size_t size;
    void* start;
    size_t length;
};

bool TakeKept(size_t size, Mapped* block)
{
    int expected = kLive;
    if (!kept.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire))
        return false;
    if (kept.size < size) {
        kept.state.store(kLive, std::memory_order_release);
        return false;
    }
    *block = {kept.bytes.load(std::memory_order_relaxed), kept.size, kept.start, kept.length};
    kept.state.store(kFree, std::memory_order_release);
    return true;
}

// Keeps the block in place of the one kept before, which is unmapped; unmaps it instead when
// another thread is keeping or taking one at the same moment.
void Keep(const Mapped& block)
{
    int expected = kFree;
    if (kept.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) {
    } else if (expected == kLive &&
               kept.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) {
        munmap(kept.start, kept.length);
    } else {
        munmap(block.start, block.length);
        return;
    }
    kept.bytes.store(block.bytes, std::memory_order_relaxed);
    kept.size = block.size;
    kept.start = block.start;
    kept.length = block.length;
    kept.state.store(kLive, std::memory_order_release);
}

// `zeroed`: never the kept block, whose bytes are its last user's.
void* Allocate(size_t size, bool zeroed)
{
    Mapped block{};
    if (zeroed || !TakeKept(size, &block)) {
        HugeBlock fresh;
        if (!MapHugeBlock(size, &fresh))
            return nullptr;
        const size_t length = fresh.mapping.Length();
        auto* start = static_cast<uint8_t*>(fresh.mapping.Release());
        block = {fresh.bytes, static_cast<size_t>(start + length - fresh.bytes), start, length};
    }
    for (Slot& slot : slots) {
        int expected = kFree;
        if (!slot.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire))
            continue;
        slot.bytes.store(block.bytes, std::memory_order_relaxed);
        slot.size = block.size;
        slot.start = block.start;
        slot.length = block.length;
        live.fetch_add(1, std::memory_order_relaxed);
        slot.state.store(kLive, std::memory_order_release);
        return block.bytes;
    }
    munmap(block.start, block.length);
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

void Release(Slot* slot)
{
    slot->state.store(kBusy, std::memory_order_relaxed);
    const Mapped block{slot->bytes.load(std::memory_order_relaxed), slot->size, slot->start,
                       slot->length};
    slot->bytes.store(nullptr, std::memory_order_relaxed);
    slot->start = nullptr;
    live.fetch_sub(1, std::memory_order_relaxed);
    slot->state.store(kFree, std::memory_order_release);
    Keep(block);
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
        if (void* block = linux_platform::Allocate(size, false))
            return block;
    }
    return __real_malloc(size);
}

extern "C" void* __wrap_calloc(size_t count, size_t size)
{
    // A fresh mapping is zero-filled already.
    if (count != 0 && size <= SIZE_MAX / count && count * size >= kLargeAllocationFrom) {
        if (void* block = linux_platform::Allocate(count * size, true))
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
        if (void* moved = linux_platform::Allocate(size, false)) {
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
