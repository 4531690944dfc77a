// The clipboard owner program on Wayland (wayland_owner.h). Prints nothing, keeps none of its
// starter's descriptors.
#include "platform/linux/clipboard_owner/owner_start.h"
#include "platform/linux/clipboard_owner/wayland_owner.h"

int main(int argc, char** argv)
{
    if (!linux_platform::StartOwnerProcess())
        return 1;
    if (argc != 2)
        return 2;
    return linux_platform::RunWaylandOwner(argv[1]);
}
