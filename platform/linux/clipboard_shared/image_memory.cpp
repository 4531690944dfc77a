#include "platform/linux/clipboard_shared/image_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace linux_platform {

namespace {

constexpr int kFixedSize = F_SEAL_SHRINK | F_SEAL_GROW;

}  // namespace

bool MakeImageMemory(size_t size, ImageMemory* memory)
{
    *memory = ImageMemory();
    if (size == 0 || size > static_cast<size_t>(INT64_MAX))
        return false;
    UniqueDescriptor fd(memfd_create("clipboard-image", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.Valid())
        return false;
    // Not populated: that would hold the address space's lock for the whole of it, and a
    // thread that maps memory meanwhile would wait that long.
    void* mapped = MAP_FAILED;
    if (ftruncate(fd.Get(), static_cast<off_t>(size)) == 0 &&
        fcntl(fd.Get(), F_ADD_SEALS, kFixedSize | F_SEAL_SEAL) == 0)
        mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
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
    if (seals < 0 || (seals & kFixedSize) != kFixedSize || fstat(fd, &status) != 0 ||
        !S_ISREG(status.st_mode) || status.st_size < 0 ||
        static_cast<uint64_t>(status.st_size) != size || size == 0)
        return UniqueMapping();
    return UniqueMapping(
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0), size);
}

}  // namespace linux_platform
