// The size of the screen that a capture in this environment reads, as "WIDTH HEIGHT": what the
// public module (binding/capturescreenshot) captures when no rectangle is given. Exits with 1,
// printing nothing, when there is no screen to measure.
#include <cstdio>

#include "demo/screen_size.h"

int main()
{
    int width = 0;
    int height = 0;
    if (!ScreenSize(&width, &height))
        return 1;
    std::printf("%d %d\n", width, height);
    return 0;
}
