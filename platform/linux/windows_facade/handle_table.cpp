#include "platform/linux/windows_facade/handle_table.h"

#include <pthread.h>

#include <new>
#include <utility>

#include "platform/linux/process/process_runtime.h"

namespace linux_platform {
namespace {

// A handle, from the lowest bit: the kind (4 bits), the slot (16 bits), the slot's reuse count
// (the rest). Slot 0 is never handed out: with count 0 it is each kind's stock handle, and a
// small number made up names it or nothing.
constexpr int kKindBits = 4;
constexpr int kSlotBits = 16;
constexpr uintptr_t kKindMask = (uintptr_t{1} << kKindBits) - 1;
constexpr uintptr_t kSlotMask = (uintptr_t{1} << kSlotBits) - 1;
constexpr uintptr_t kMostUses = ~uintptr_t{0} >> (kKindBits + kSlotBits);

// Slots come in chunks, made as they are first needed and never freed, so that looking a handle
// up never reads freed memory. Many more objects than a process of captures holds at once; a
// full table refuses new objects as the original platform refuses past its quota.
constexpr uint32_t kChunkSlots = 1024;
constexpr uint32_t kChunks = (uint32_t{1} << kSlotBits) / kChunkSlots;

struct Slot {
    HandleObject* object = nullptr;  // owned
    uintptr_t uses = 1;              // of the handle that names the object now, or the next one
    HandleKind kind{};
    uint32_t nextFree = 0;  // the next free slot after this one, 0 for none
};

// The table is a part of the process runtime (process_runtime.h): a child gets it as it was
// between two calls in the parent, every handle in it valid there too.
struct Table final : LockedPart {
    Table() { JoinRuntime(this); }

    void AfterForkInChild() override {}

    Slot* At(uint32_t index) { return &chunks[index / kChunkSlots][index % kChunkSlots]; }

    Slot* chunks[kChunks] = {};
    uint32_t made = 0;  // slots 1 .. made have been handed out at least once
    uint32_t firstFree = 0;
};

class Locked : public PartLock {
public:
    Locked() : Locked(MadeOnce<Table>()) {}
    Table& table() const { return table_; }

private:
    explicit Locked(Table& table) : PartLock(table), table_(table) {}
    Table& table_;
};

uintptr_t Encode(HandleKind kind, uint32_t index, uintptr_t uses)
{
    return uses << (kKindBits + kSlotBits) | uintptr_t{index} << kKindBits |
           static_cast<uintptr_t>(kind);
}

// The slot `handle` names while it holds an object of `kind`; under the lock.
Slot* Named(Table& table, uintptr_t handle, HandleKind kind)
{
    const uint32_t index = static_cast<uint32_t>(handle >> kKindBits & kSlotMask);
    if ((handle & kKindMask) != static_cast<uintptr_t>(kind) || index == 0 || index > table.made)
        return nullptr;
    Slot* slot = table.At(index);
    return slot->object && slot->kind == kind && slot->uses == handle >> (kKindBits + kSlotBits)
               ? slot
               : nullptr;
}

}  // namespace

uintptr_t AddHandle(HandleKind kind, std::unique_ptr<HandleObject> object)
{
    if (!object)
        return 0;
    {
        Locked held;
        Table& table = held.table();
        uint32_t index = table.firstFree;
        if (index != 0) {
            table.firstFree = table.At(index)->nextFree;
        } else if (table.made + 1 < (uint32_t{1} << kSlotBits)) {
            index = table.made + 1;
            Slot*& chunk = table.chunks[index / kChunkSlots];
            if (!chunk)
                chunk = new (std::nothrow) Slot[kChunkSlots];
            if (chunk)
                table.made = index;
            else
                index = 0;
        }
        if (index != 0) {
            Slot* slot = table.At(index);
            slot->object = object.release();
            slot->kind = kind;
            slot->nextFree = 0;
            return Encode(kind, index, slot->uses);
        }
    }
    return 0;  // the object goes here, outside the lock: its destructor may take time
}

HandleObject* FindHandle(uintptr_t handle, HandleKind kind)
{
    Locked held;
    const Slot* slot = Named(held.table(), handle, kind);
    return slot ? slot->object : nullptr;
}

std::unique_ptr<HandleObject> RemoveHandle(uintptr_t handle, HandleKind kind)
{
    Locked held;
    Table& table = held.table();
    Slot* slot = Named(table, handle, kind);
    if (!slot)
        return nullptr;
    std::unique_ptr<HandleObject> object(std::exchange(slot->object, nullptr));
    slot->uses = slot->uses == kMostUses ? 1 : slot->uses + 1;
    const uint32_t index = static_cast<uint32_t>(handle >> kKindBits & kSlotMask);
    slot->nextFree = table.firstFree;
    table.firstFree = index;
    return object;
}

uintptr_t StockHandle(HandleKind kind)
{
    return Encode(kind, 0, 0);
}

}  // namespace linux_platform
