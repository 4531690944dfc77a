// A caller in a process of its own: hands a test pattern to a new clipboard owner for the
// display in DISPLAY, says whether it was committed, and exits. It leaves its working
// directory first, so that the name it was started by no longer leads to it.
// Arguments: seed, width, height, and optionally "killed-holding": then it empties the
// clipboard, says "holding" and is killed, as a caller can be while it holds the clipboard.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "clipboard_test_support.h"
#include "owner_caller.h"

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
    const char* display = getenv("DISPLAY");
    if (!display)
        return 2;
    if (argc == 5) {
        if (strcmp(argv[4], "killed-holding") != 0)
            return 2;
        clipboard_test::OwnerCaller caller;
        if (!caller.Start(display) || !caller.Hello() || !caller.Empty())
            return 1;
        printf("holding\n");
        fflush(stdout);
        raise(SIGKILL);
    }
    const bool committed = clipboard_test::OwnerCaller::Hand(display, file);
    printf(committed ? "committed\n" : "refused\n");
    return committed ? 0 : 1;
}
