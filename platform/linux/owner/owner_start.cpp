#include "platform/linux/owner/owner_start.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "platform/linux/owner/clipboard_protocol.h"

namespace linux_platform {
namespace {

void CloseInheritedDescriptors()
{
    if (close_range(kChannelDescriptor + 1, ~0U, 0) == 0)
        return;
    // Kernels before 5.9: sweep what is open.
    DIR* open = opendir("/proc/self/fd");
    if (!open)
        return;
    const int own = dirfd(open);
    std::vector<int> found;
    while (const dirent* entry = readdir(open)) {
        const int descriptor = atoi(entry->d_name);
        if (descriptor > kChannelDescriptor && descriptor != own)
            found.push_back(descriptor);
    }
    closedir(open);
    for (int descriptor : found)
        close(descriptor);
}

}  // namespace

bool StartOwnerProcess()
{
    CloseInheritedDescriptors();
    // Writing the confirmation to a starter that is gone, or the image to a reader that has
    // gone, must fail, not end us.
    signal(SIGPIPE, SIG_IGN);
    return chdir("/") == 0;
}

}  // namespace linux_platform
