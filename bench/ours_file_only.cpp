// Our routine from C++ with the clipboard step left out, as a diagnostic beside the kept-segment
// grabber: the linker routes OpenClipboard here (-Wl,--wrap), where it is refused at once, so
// the routine captures, writes its file and returns OpenClipboardError without reaching the
// owner. That code is this worker's success.
#include <string>

#include "bench/worker_loop.h"
#include "capture/capture_screenshot.h"
#include "platform/win32.h"

extern "C" BOOL __wrap_OpenClipboard(HWND)
{
    return FALSE;
}

namespace {

int CaptureFileOnly(const std::string& path, bench::Rect rect, std::string* error)
{
    // The harness names its files in ASCII; each byte widens to one character.
    const std::wstring wide(path.begin(), path.end());
    const CaptureScreenshotError result =
        CaptureScreenshot(wide.c_str(), rect.x, rect.y, rect.x + rect.width, rect.y + rect.height);
    if (result == OpenClipboardError)
        return 0;
    *error = "result " + std::to_string(static_cast<int>(result));
    return result == NoError ? 1 : static_cast<int>(result);
}

}  // namespace

int main()
{
    return bench::RunWorker(CaptureFileOnly, nullptr);
}
