#include "platform/linux/owner/owner_build.h"

#include <sys/stat.h>

namespace linux_platform {

namespace {

OwnerBuild BuildOf(const struct stat& status)
{
    OwnerBuild build;
    build.protocol = kOwnerProtocol;
    build.device = static_cast<uint64_t>(status.st_dev);
    build.inode = static_cast<uint64_t>(status.st_ino);
    build.size = static_cast<uint64_t>(status.st_size);
    build.modifiedNs =
        static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    return build;
}

}  // namespace

bool ProgramBuild(const char* path, OwnerBuild* build)
{
    struct stat status;
    if (stat(path, &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    *build = BuildOf(status);
    return true;
}

bool RunningProgramBuild(OwnerBuild* build)
{
    // The kernel's link leads to the file the program was started from, even once it has been
    // deleted or replaced: the inode stays while the program runs.
    struct stat status;
    if (stat("/proc/self/exe", &status) != 0)
        return false;
    *build = BuildOf(status);
    return true;
}

}  // namespace linux_platform
