// A caller in a process of its own: hands a test pattern to a new clipboard owner for the
// display in DISPLAY, says whether it was confirmed, and exits. It leaves its working
// directory first, so that the name it was started by no longer leads to it.
// Arguments: seed, width, height, and optionally "killed-halfway": then it sends half of the
// image, says "sent half" and is killed, as a caller can be while the image is on its way.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "clipboard_test_support.h"
#include "platform/linux/clipboard/clipboard_spawn.h"

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5)
        return 2;
    // Started by a relative name, then elsewhere: the owner must still be found beside us.
    if (chdir("/") != 0)
        return 2;
    const auto seed = static_cast<uint32_t>(atoi(argv[1]));
    const auto width = static_cast<uint32_t>(atoi(argv[2]));
    const auto height = static_cast<uint32_t>(atoi(argv[3]));
    const std::vector<uint8_t> file = clipboard_test::PatternBitmapFile(width, height, seed);
    if (argc == 5) {
        if (strcmp(argv[4], "killed-halfway") != 0)
            return 2;
        linux_platform::OwnerLaunch launch;
        if (!linux_platform::LaunchClipboardOwner(getenv("DISPLAY"), 10000, &launch) ||
            !linux_platform::SendToOwner(&launch, file.data(), file.size() / 2))
            return 1;
        printf("sent half\n");
        fflush(stdout);
        raise(SIGKILL);
    }
    const bool confirmed =
        linux_platform::StartClipboardOwner(getenv("DISPLAY"), file.data(), file.size(), 10000) ==
        linux_platform::OwnerStart::Confirmed;
    printf(confirmed ? "confirmed\n" : "refused\n");
    return confirmed ? 0 : 1;
}
