// A caller in a process of its own: hands a test pattern to a new clipboard owner for the
// display in DISPLAY, says whether it was confirmed, and exits. It leaves its working
// directory first, so that the name it was started by no longer leads to it.
// Arguments: seed, width, height.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "clipboard_test_support.h"
#include "platform/linux/clipboard_spawn.h"

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    // Started by a relative name, then elsewhere: the owner must still be found beside us.
    if (chdir("/") != 0)
        return 2;
    const auto seed = static_cast<uint32_t>(atoi(argv[1]));
    const auto width = static_cast<uint32_t>(atoi(argv[2]));
    const auto height = static_cast<uint32_t>(atoi(argv[3]));
    const int memory =
        clipboard_test::MemoryFile(clipboard_test::PatternBitmapFile(width, height, seed));
    const bool confirmed =
        memory >= 0 && linux_platform::StartClipboardOwner(getenv("DISPLAY"), memory, 10000) ==
                           linux_platform::OwnerStart::Confirmed;
    printf(confirmed ? "confirmed\n" : "refused\n");
    return confirmed ? 0 : 1;
}
