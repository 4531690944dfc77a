// The clipboard owner program: serves the image of a capture that has returned (see
// clipboard_protocol.h). Prints nothing, keeps none of its starter's descriptors.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "platform/linux/clipboard_owner/x11_owner.h"
#include "platform/linux/clipboard_shared/clipboard_protocol.h"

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
}  // namespace linux_platform

int main(int argc, char** argv)
{
    linux_platform::CloseInheritedDescriptors();
    if (argc != 2)
        return 2;
    // Writing the confirmation to a starter that is gone must fail, not end us.
    signal(SIGPIPE, SIG_IGN);
    if (chdir("/") != 0)
        return 1;
    return linux_platform::RunX11Owner(argv[1]);
}
