#include "platform/linux/clipboard_shared/image_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/linux/posix/memory_file.h"

namespace linux_platform {

bool MakeImageMemory(size_t size, ImageMemory* memory)
{
    *memory = ImageMemory();
    UniqueDescriptor fd = MakeFixedSizeMemoryFile("clipboard-image", size);
    if (!fd.Valid())
        return false;
    // Not populated: that would hold the address space's lock for the whole of it, and a
    // thread that maps memory meanwhile would wait that long.
    void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
    if (mapped == MAP_FAILED)
        return false;
    memory->mapping = UniqueMapping(mapped, size);
    memory->fd = std::move(fd);
    memory->bytes = memory->mapping.Bytes();
    memory->size = size;
    return true;
}

UniqueMapping MapOwnersImageMemory(int fd, size_t size)
{
    struct stat status;
    const int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & FixedSizeSeals()) != FixedSizeSeals() || fstat(fd, &status) != 0 ||
        !S_ISREG(status.st_mode) || status.st_size < 0 ||
        static_cast<uint64_t>(status.st_size) != size || size == 0)
        return UniqueMapping();
    return UniqueMapping(
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0), size);
}

}  // namespace linux_platform
