#include "platform/linux/posix/memory_file.h"

#include <fcntl.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace linux_platform {

UniqueDescriptor MakeFixedSizeMemoryFile(const char* name, size_t size)
{
    // Sizing a memory file past the file size limit would raise SIGXFSZ, which ends the
    // process unless it is caught.
    rlimit limit = {};
    if (size == 0 || size > static_cast<size_t>(INT64_MAX) ||
        getrlimit(RLIMIT_FSIZE, &limit) != 0 ||
        (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < size))
        return UniqueDescriptor();
    UniqueDescriptor fd(memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fd.Valid() &&
        (ftruncate(fd.Get(), static_cast<off_t>(size)) != 0 ||
         fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0))
        fd.Reset();
    return fd;
}

}  // namespace linux_platform
