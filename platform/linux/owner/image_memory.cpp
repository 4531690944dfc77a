/*
 * Makes and maps the shared memory files that carry an image's pixels between processes. One side
 * creates a file of fixed size and writes through its mapping; the other checks a descriptor it
 * was given and maps the same pages. A failure leaves the result empty.
 */
#include "platform/linux/owner/image_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/linux/process/memory_file.h"

namespace linux_platform {

namespace {

// Both are required: touching a mapped page past the end of a file shrunk meanwhile raises SIGBUS.
constexpr int kFixedSize = F_SEAL_SHRINK | F_SEAL_GROW;

}  // namespace

ForkClosedDescriptor MakeMemoryFile()
{
    return MakeSealableMemoryFile("clipboard-image");
}

bool MakeImageMemory(size_t size, ImageMemory* memory)
{
    *memory = ImageMemory();
    ForkClosedDescriptor fd = MakeMemoryFile();
    // Not populated: that would hold the address space's lock for the whole of it, and a
    // thread that maps memory meanwhile would wait that long.
    void* mapped = MAP_FAILED;
    if (FixMemoryFileSize(fd.Get(), size))
        mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
    if (mapped == MAP_FAILED)
        return false;
    memory->mapping = UniqueMapping(mapped, size);
    memory->fd = std::move(fd);
    return true;
}

bool MapImageMemory(ForkClosedDescriptor fd, size_t needed, bool populate, ImageMemory* memory)
{
    *memory = ImageMemory();
    struct stat status;
    const int seals = fd.Valid() ? fcntl(fd.Get(), F_GET_SEALS) : -1;
    // The sign is tested first: -1 has every bit set and would pass the mask.
    if (seals < 0 || (seals & kFixedSize) != kFixedSize || fstat(fd.Get(), &status) != 0 ||
        !S_ISREG(status.st_mode) || status.st_size <= 0 ||
        static_cast<uint64_t>(status.st_size) < needed ||
        static_cast<uint64_t>(status.st_size) > SIZE_MAX)
        return false;
    // The whole file is mapped, which may be more than `needed`.
    const size_t size = static_cast<size_t>(status.st_size);
    UniqueMapping mapping(mmap(nullptr, size, PROT_READ | PROT_WRITE,
                               MAP_SHARED | (populate ? MAP_POPULATE : 0), fd.Get(), 0),
                          size);
    if (!mapping.Valid())
        return false;
    memory->fd = std::move(fd);
    memory->mapping = std::move(mapping);
    return true;
}

}  // namespace linux_platform
