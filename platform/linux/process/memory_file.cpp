/*
 * Makes memory files in two ways, empty for a later sizing or sized at once, with one routine that
 * sets the size and then seals it.
 */
#include "platform/linux/process/memory_file.h"

#include <fcntl.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/linux/process/fork_guard.h"

namespace linux_platform {

bool MemoryFileFits(uint64_t size)
{
    rlimit limit = {};
    // A limit that cannot be read counts as too small.
    return getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
           (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= size);
}

bool FixMemoryFileSize(int fd, uint64_t size)
{
    // The order matters: the bounds keep the cast from going negative, and the seals come last
    // because they would refuse the sizing.
    return fd >= 0 && size > 0 && size <= static_cast<uint64_t>(INT64_MAX) &&
           MemoryFileFits(size) && ftruncate(fd, static_cast<off_t>(size)) == 0 &&
           fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0;
}

ForkClosedDescriptor MakeSealableMemoryFile(const char* name)
{
    return ForkClosedDescriptor(
        MakeForkClosed([name] { return memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING); }));
}

UniqueDescriptor MakeFixedSizeMemoryFile(const char* name, size_t size)
{
    if (size == 0 || !MemoryFileFits(size))
        return UniqueDescriptor();
    UniqueDescriptor fd(memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    // A failed creation leaves -1, which is refused here too.
    if (!FixMemoryFileSize(fd.Get(), size))
        fd.Reset();
    return fd;
}

}  // namespace linux_platform
