#include "capture/capture_screenshot.h"

#include <stdint.h>

#include "capture/bitmap_file.h"

namespace {

// b - a as 32-bit two's complement, the way the coordinates' difference wraps, computed in
// unsigned arithmetic so that extreme coordinates are not undefined behaviour.
int WrappingDifference(int b, int a)
{
    const uint32_t difference = static_cast<uint32_t>(b) - static_cast<uint32_t>(a);
    return static_cast<int>(static_cast<int32_t>(difference));
}

}  // namespace

// The steps run in order; the first failure picks the result and jumps to the release that
// matches what is held, and every release below it runs too, in reverse order of making.
CaptureScreenshotError CaptureScreenshot(LPCTSTR path, int left, int top, int right, int bottom)
{
    CaptureScreenshotError result = NoError;
    HDC display = nullptr;
    HDC memory = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ displaced = nullptr;
    BITMAP description = {};
    bool substituted = false;
    BITMAPINFOHEADER info = {};
    LONG pixelSize = 0;
    HGLOBAL block = nullptr;
    LPVOID pixels = nullptr;
    HANDLE file = INVALID_HANDLE_VALUE;

    const int width = WrappingDifference(right, left);
    const int height = WrappingDifference(bottom, top);

    display = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
    if (!display) {
        result = CreateDCError;
        goto done;
    }

    memory = CreateCompatibleDC(display);
    if (!memory) {
        result = CreateCompatibleDCError;
        goto delete_display;
    }

    // Compatible with the display, not with the memory context, which starts out with a
    // one-pixel monochrome surface.
    bitmap = CreateCompatibleBitmap(display, width, height);
    if (!bitmap) {
        result = CreateCompatibleBitmapError;
        goto delete_memory;
    }

    // The displaced object is kept and put back before the releases: a bitmap still
    // selected into a context cannot be deleted, and the memory context must let go of one
    // that the clipboard has taken.
    displaced = SelectObject(memory, bitmap);
    if (!displaced) {
        result = SelectObjectError;
        goto delete_bitmap;
    }

    if (!BitBlt(memory, 0, 0, width, height, display, left, top, SRCCOPY)) {
        result = BitBltError;
        goto deselect_bitmap;
    }

    if (!GetObjectW(bitmap, sizeof description, &description)) {
        result = GetObjectError;
        goto deselect_bitmap;
    }

    // A bitmap of another size than the one asked for is the platform's choice: for an empty
    // size Windows hands out its shared one-pixel bitmap, which a clipboard given it would
    // delete at its next emptying. The file describes it; the clipboard never gets it.
    substituted = description.bmWidth != width || description.bmHeight != height;

    // The file describes the bitmap the platform made, which need not be the size asked for.
    // A size that does not fit the file's 32-bit fields is refused before any allocation.
    if (!PrepareBitmapInfo(description, &info, &pixelSize)) {
        result = GetDIBitsError;
        goto deselect_bitmap;
    }

    // There is no code of its own for the buffer: without one there are no pixels to read.
    block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, static_cast<SIZE_T>(pixelSize));
    if (!block) {
        result = GetDIBitsError;
        goto deselect_bitmap;
    }
    pixels = GlobalLock(block);
    if (!pixels) {
        result = GetDIBitsError;
        goto free_pixels;
    }

    if (!GetDIBits(display, bitmap, 0, static_cast<UINT>(description.bmHeight), pixels,
                   reinterpret_cast<LPBITMAPINFO>(&info), DIB_RGB_COLORS)) {
        result = GetDIBitsError;
        goto unlock_pixels;
    }

    file =
        CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        result = CreateFileError;
        goto unlock_pixels;
    }
    // Closes the file whatever happens. A file that could not be written out completely is
    // reported like one that could not be created, and the clipboard is left alone.
    if (!WriteBitmapFile(file, path, info, pixels, pixelSize)) {
        result = CreateFileError;
        goto unlock_pixels;
    }

    if (!OpenClipboard(nullptr)) {
        result = OpenClipboardError;
        goto unlock_pixels;
    }
    if (!EmptyClipboard())
        result = EmptyClipboardError;
    else if (substituted || !SetClipboardData(CF_BITMAP, bitmap))
        result = SetClipboardDataError;
    CloseClipboard();

unlock_pixels:
    GlobalUnlock(block);
free_pixels:
    GlobalFree(block);
deselect_bitmap:
    SelectObject(memory, displaced);
delete_bitmap:
    if (result != NoError)  // after success the bitmap belongs to the clipboard
        DeleteObject(bitmap);
delete_memory:
    DeleteDC(memory);
delete_display:
    DeleteDC(display);
done:
    return result;
}
