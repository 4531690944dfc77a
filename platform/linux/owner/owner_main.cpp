// The clipboard owner program, one for every desktop: holds and serves the clipboard of the
// X display or Wayland compositor it is started for (clipboard_protocol.h), also after the
// capture that started it has returned and its process has exited. Prints nothing, keeps none
// of its starter's descriptors.
#include <string.h>

#include "platform/linux/owner/clipboard_protocol.h"
#include "platform/linux/owner/owner_start.h"
#include "platform/linux/owner/wayland_owner.h"
#include "platform/linux/owner/x11_owner.h"

int main(int argc, char** argv)
{
    if (!linux_platform::StartOwnerProcess())
        return 1;
    if (argc != 3)
        return 2;
    if (strcmp(argv[1], linux_platform::kX11Desktop) == 0)
        return linux_platform::RunX11Owner(argv[2]);
    if (strcmp(argv[1], linux_platform::kWaylandDesktop) == 0)
        return linux_platform::RunWaylandOwner(argv[2]);
    return 2;
}
