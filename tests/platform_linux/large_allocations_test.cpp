// The module's allocator for large blocks (linked with -Wl,--wrap like the module, so that the
// plain names reach it): huge blocks for large sizes, the C library's for the rest, and every
// block given back to whichever made it.
#include "platform/linux/posix/large_allocations.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

// A count too large is refused by the C library, which a sanitizer's allocator stands in for:
// it should answer null, as the C library does, rather than stop the test.
#ifdef __SANITIZE_ADDRESS__
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif
#ifdef __SANITIZE_THREAD__
extern "C" const char* __tsan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif

namespace {

using linux_platform::kLargeAllocationFrom;
using linux_platform::LiveLargeAllocations;

constexpr size_t kFrame = 1920 * 1080 * 4 + 4096;

bool HugeAligned(const void* block)
{
    return reinterpret_cast<uintptr_t>(block) % kLargeAllocationFrom == 0;
}

void Fill(void* block, size_t size, uint8_t seed)
{
    auto* bytes = static_cast<uint8_t*>(block);
    for (size_t i = 0; i < size; i += 4093)
        bytes[i] = static_cast<uint8_t>(seed + i);
    bytes[size - 1] = seed;
}

bool Holds(const void* block, size_t size, uint8_t seed)
{
    const auto* bytes = static_cast<const uint8_t*>(block);
    for (size_t i = 0; i < size - 1; i += 4093) {
        if (bytes[i] != static_cast<uint8_t>(seed + i))
            return false;
    }
    return size % 4093 == 1 || bytes[size - 1] == seed;
}

TEST(LargeAllocations, LargeBlocksAreHugeAndGoBackWhenFreed)
{
    const int before = LiveLargeAllocations();
    void* small = malloc(4096);
    EXPECT_EQ(LiveLargeAllocations(), before);
    void* large = malloc(kFrame);
    ASSERT_NE(large, nullptr);
    EXPECT_TRUE(HugeAligned(large));
    EXPECT_EQ(LiveLargeAllocations(), before + 1);
    Fill(large, kFrame, 7);
    EXPECT_TRUE(Holds(large, kFrame, 7));
    free(large);
    free(small);
    free(nullptr);
    EXPECT_EQ(LiveLargeAllocations(), before);
}

// Freed blocks, of malloc and of calloc, are given back at once: nothing of them stays mapped.
TEST(LargeAllocations, AFreedBlockIsUnmappedAtOnce)
{
    for (const bool zeroed : {false, true}) {
        SCOPED_TRACE(zeroed ? "calloc" : "malloc");
        void* block = zeroed ? calloc(kFrame, 1) : malloc(kFrame);
        ASSERT_NE(block, nullptr);
        Fill(block, kFrame, 9);
        ASSERT_TRUE(Holds(block, kFrame, 9));  // read, so that the compiler keeps the writes
        volatile uintptr_t at = reinterpret_cast<uintptr_t>(block);  // only its number is used
        free(block);
        unsigned char resident = 0;
        EXPECT_EQ(mincore(reinterpret_cast<void*>(at), 4096, &resident), -1);
        EXPECT_EQ(errno, ENOMEM) << "still mapped";
    }
}

TEST(LargeAllocations, CallocIsZeroAndRefusesAnOverflowingCount)
{
    auto* zeroed = static_cast<uint8_t*>(calloc(kFrame / 4, 4));
    ASSERT_NE(zeroed, nullptr);
    EXPECT_TRUE(HugeAligned(zeroed));
    for (size_t i = 0; i < kFrame; i += 997)
        ASSERT_EQ(zeroed[i], 0) << i;
    free(zeroed);
    volatile size_t count = SIZE_MAX / 2;  // not seen through at compile time
    EXPECT_EQ(calloc(count, 4), nullptr);
}

TEST(LargeAllocations, ReallocKeepsTheBytesAcrossEverySizeClass)
{
    const int before = LiveLargeAllocations();
    void* block = malloc(1000);
    Fill(block, 1000, 3);
    block = realloc(block, kFrame);  // small to large
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(HugeAligned(block));
    EXPECT_TRUE(Holds(block, 1000, 3));
    Fill(block, kFrame, 5);
    const auto at = reinterpret_cast<uintptr_t>(block);
    block = realloc(block, kFrame / 2);  // smaller: stays where it is
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block), at);
    block = realloc(block, 2 * kFrame);  // larger: moves, keeps what it held
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(Holds(block, kFrame, 5));
    EXPECT_EQ(LiveLargeAllocations(), before + 1);
    EXPECT_EQ(realloc(block, 0), nullptr);  // freed
    EXPECT_EQ(LiveLargeAllocations(), before);
}

TEST(LargeAllocations, BlocksBeyondTheSlotsAreTheCLibrarysAndFreedAsSuch)
{
    const int before = LiveLargeAllocations();
    std::vector<void*> blocks;
    for (int i = 0; i < 40; ++i) {
        blocks.push_back(malloc(kLargeAllocationFrom));
        ASSERT_NE(blocks.back(), nullptr);
        Fill(blocks.back(), kLargeAllocationFrom, static_cast<uint8_t>(i));
    }
    EXPECT_GT(LiveLargeAllocations(), before);
    EXPECT_LT(LiveLargeAllocations(), before + 40);
    for (int i = 0; i < 40; ++i) {
        EXPECT_TRUE(Holds(blocks[i], kLargeAllocationFrom, static_cast<uint8_t>(i))) << i;
        free(blocks[i]);
    }
    EXPECT_EQ(LiveLargeAllocations(), before);
}

TEST(LargeAllocations, ThreadsAllocatingAndFreeingAtOnceKeepTheirOwnBytes)
{
    const int before = LiveLargeAllocations();
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 100; ++i) {
                const auto seed = static_cast<uint8_t>(t * 31 + i);
                const size_t size = kLargeAllocationFrom + static_cast<size_t>(i) * 4096;
                void* block = (i % 3 == 0) ? realloc(malloc(64), size) : malloc(size);
                Fill(block, size, seed);
                std::this_thread::yield();
                wrong[t] += Holds(block, size, seed) ? 0 : 1;
                free(block);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(wrong[t], 0) << t;
    EXPECT_EQ(LiveLargeAllocations(), before);
}

// The process's resident memory, in KiB.
long ResidentKib()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A huge block freed, as after a capture of a huge screen, and then smaller ones coming and
// going, as captures of smaller rectangles do: the huge block's memory does not stay with the
// process, as the C library gives such a block back when it is freed.
TEST(LargeAllocations, AFreedHugeBlockDoesNotStayResident)
{
    constexpr size_t kHuge = size_t{512} << 20;
    constexpr long kSlackKib = 64 << 10;
    const long before = ResidentKib();
    void* huge = malloc(kHuge);
    ASSERT_NE(huge, nullptr);
    memset(huge, 1, kHuge);
    EXPECT_GT(ResidentKib() - before, static_cast<long>(kHuge >> 10) / 2);
    free(huge);
    for (int i = 0; i < 20; ++i) {
        void* small = malloc(kFrame);
        ASSERT_NE(small, nullptr);
        Fill(small, kFrame, static_cast<uint8_t>(i));
        EXPECT_TRUE(Holds(small, kFrame, static_cast<uint8_t>(i)));
        free(small);
    }
    // Given back at once; the wait only gives a slow machine its time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (ResidentKib() - before > kSlackKib && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LT(ResidentKib() - before, kSlackKib);
}

}  // namespace
