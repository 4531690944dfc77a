// A capturing process of its own: captures a rectangle of the display in DISPLAY to a file,
// prints the result code and exits with it.
// Arguments: path, left, top, right, bottom.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "capture/capture_screenshot.h"

int main(int argc, char** argv)
{
    if (argc != 6)
        return 100;
    const std::string narrow = argv[1];  // the tests use plain ASCII paths
    const std::wstring path(narrow.begin(), narrow.end());
    const CaptureScreenshotError result =
        CaptureScreenshot(path.c_str(), atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]));
    printf("%d\n", static_cast<int>(result));
    return static_cast<int>(result);
}
