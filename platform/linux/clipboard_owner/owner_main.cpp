// The clipboard owner program on X11: serves the image of a capture that has returned (see
// clipboard_protocol.h). Prints nothing, keeps none of its starter's descriptors.
#include "platform/linux/clipboard_owner/owner_start.h"
#include "platform/linux/clipboard_owner/x11_owner.h"

int main(int argc, char** argv)
{
    if (!linux_platform::StartOwnerProcess())
        return 1;
    if (argc != 2)
        return 2;
    return linux_platform::RunX11Owner(argv[1]);
}
