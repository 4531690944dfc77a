// Copies a rectangle of the display into a bitmap, saves it as a 32-bit bitmap file and
// puts the same bitmap on the clipboard.
#pragma once

#include "platform/win32.h"

#ifdef __cplusplus
extern "C" {
#endif

// The outcome of a capture: NoError, or the platform call that failed first. The order is
// the order of the steps, so a larger value means the capture got further; values 9 to 11
// are reported only after the file has been written completely.
typedef enum CaptureScreenshotError {
    NoError,
    CreateDCError,
    CreateCompatibleDCError,
    CreateCompatibleBitmapError,
    SelectObjectError,
    BitBltError,
    GetObjectError,
    GetDIBitsError,
    CreateFileError,
    OpenClipboardError,
    EmptyClipboardError,
    SetClipboardDataError
} CaptureScreenshotError;

// Captures the display rectangle [left, right) x [top, bottom) to `path` (a NUL-terminated
// wide string, handed to the file system unchanged) and to the clipboard. Keeps no state;
// calls on several threads are independent, except that the clipboard is one for the desktop.
CaptureScreenshotError CaptureScreenshot(LPCTSTR path, int left, int top, int right, int bottom);

#ifdef __cplusplus
}
#endif
