#include "platform/linux/process/huge_block.h"

#include <sys/mman.h>

namespace linux_platform {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
}

bool MapHugeBlock(size_t size, HugeBlock* block)
{
    *block = HugeBlock();
    if (size == 0 || size > SIZE_MAX - 2 * kHugePage)
        return false;
    if (size < kHugePage) {
        // Less than one huge page: rounding it up to one would only make more to zero.
        void* mapped =
            mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            return false;
        block->mapping = UniqueMapping(mapped, size);
        block->bytes = static_cast<uint8_t*>(mapped);
        block->size = size;
        return true;
    }
    const size_t rounded = (size + kHugePage - 1) & ~(kHugePage - 1);
    // One huge page more than needed, so that an aligned start lies inside; the kernel
    // does not align large anonymous mappings to huge pages by itself on every version.
    const size_t span = rounded + kHugePage;
    void* mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return false;
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
    auto* aligned = reinterpret_cast<uint8_t*>((start + kHugePage - 1) & ~(kHugePage - 1));
    // Only a hint: where it is refused the block works with ordinary pages.
    madvise(aligned, rounded, MADV_HUGEPAGE);
    block->mapping = UniqueMapping(mapped, span);
    block->bytes = aligned;
    block->size = size;
    return true;
}

void PrefaultHugeBlock(const HugeBlock& block)
{
#ifdef MADV_POPULATE_WRITE
    if (madvise(block.bytes, block.size, MADV_POPULATE_WRITE) == 0)
        return;
#endif
    // Kernels before 5.14: a write to every page (of whichever size the kernel gave).
    volatile uint8_t* bytes = block.bytes;
    for (size_t at = 0; at < block.size; at += 4096)
        bytes[at] = 0;
}

}  // namespace linux_platform
