// Global memory blocks: zero-filled at every size, lock counted, and a refused allocation
// gives no block.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <vector>

#include "platform/win32.h"

namespace {

const UINT kMovableZeroed = GMEM_MOVEABLE | GMEM_ZEROINIT;

bool AllZero(const void* data, size_t size)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
}

// Sizes below and above the point where blocks come straight from the kernel, each made,
// dirtied and freed twice, so that a block handed out again from freed memory is seen too.
TEST(GlobalMemory, EveryBlockStartsAsZeros)
{
    for (const SIZE_T size : {SIZE_T{1}, SIZE_T{24}, SIZE_T{4096}, SIZE_T{128 * 1024 - 1},
                              SIZE_T{128 * 1024}, SIZE_T{8 << 20}}) {
        for (int round = 0; round < 2; ++round) {
            HGLOBAL block = GlobalAlloc(kMovableZeroed, size);
            ASSERT_NE(nullptr, block) << size;
            void* data = GlobalLock(block);
            ASSERT_NE(nullptr, data);
            EXPECT_TRUE(AllZero(data, size)) << size << " bytes, round " << round;
            memset(data, 0x5C, size);
            GlobalUnlock(block);
            EXPECT_EQ(nullptr, GlobalFree(block));
        }
    }
}

TEST(GlobalMemory, LocksAreCounted)
{
    HGLOBAL block = GlobalAlloc(kMovableZeroed, 64);
    ASSERT_NE(nullptr, block);
    void* first = GlobalLock(block);
    void* second = GlobalLock(block);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, second) << "the block does not move while locked";
    EXPECT_NE(first, block) << "a movable block's handle is not its address";
    EXPECT_TRUE(GlobalUnlock(block)) << "still locked once";
    EXPECT_FALSE(GlobalUnlock(block)) << "unlocked now";
    EXPECT_FALSE(GlobalUnlock(block)) << "was not locked";
    EXPECT_EQ(nullptr, GlobalFree(block));
}

TEST(GlobalMemory, ALockedBlockCanStillBeFreed)
{
    HGLOBAL block = GlobalAlloc(kMovableZeroed, 300 * 1024);
    ASSERT_NE(nullptr, GlobalLock(block));
    EXPECT_EQ(nullptr, GlobalFree(block));
}

TEST(GlobalMemory, AnAllocationThatCannotBeMadeGivesNull)
{
    EXPECT_EQ(nullptr, GlobalAlloc(kMovableZeroed, SIZE_MAX));
    EXPECT_EQ(nullptr, GlobalAlloc(kMovableZeroed, SIZE_MAX / 2));
    EXPECT_EQ(nullptr, GlobalLock(nullptr));
    EXPECT_FALSE(GlobalUnlock(nullptr));
}

// A handle whose block was freed, and values that were never handles (such as the address of
// memory that faults when read), name no block: each call refuses them without reading what
// they point at (the address sanitizer build would see a read of the freed block).
TEST(GlobalMemory, FreedAndMadeUpHandlesAreRefused)
{
    HGLOBAL freed = GlobalAlloc(kMovableZeroed, 64);
    ASSERT_NE(nullptr, freed);
    ASSERT_EQ(nullptr, GlobalFree(freed));
    void* unreadable = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, unreadable);
    int local = 0;
    for (HGLOBAL handle : {freed, static_cast<HGLOBAL>(unreadable), static_cast<HGLOBAL>(&local)}) {
        EXPECT_EQ(nullptr, GlobalLock(handle));
        EXPECT_FALSE(GlobalUnlock(handle));
        EXPECT_EQ(handle, GlobalFree(handle)) << "a handle that names no block is handed back";
    }
    munmap(unreadable, 4096);
}

}  // namespace
