// A scripted stand-in for the Windows services, linked into the native tests in place of
// the real layer. It fails the operations a test names, records every call in order with
// its arguments, keeps files and the clipboard in memory, and reports misuse: an object
// used after its release, released twice or never, a bitmap touched after the clipboard
// took it, a buffer overrun by the pixel read.
//
// Not thread-safe: one test drives it at a time.
#pragma once

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace scripted {

enum class Op {
    CreateDCW,
    CreateCompatibleDC,
    CreateCompatibleBitmap,
    SelectObject,
    BitBlt,
    GetObjectW,
    GetDIBits,
    DeleteObject,
    DeleteDC,
    GlobalAlloc,
    GlobalLock,
    GlobalUnlock,
    GlobalFree,
    CreateFileW,
    WriteFile,
    GetFileType,
    CloseHandle,
    DeleteFileW,
    OpenClipboard,
    EmptyClipboard,
    SetClipboardData,
    CloseClipboard,
};

const char* Name(Op op);

struct Call {
    Op op;
    std::vector<uintptr_t> args;  // every argument by value, pointers and handles as integers
    std::wstring text;            // the string argument, for CreateDCW, CreateFileW, DeleteFileW
};

// What the platform does during the next capture.
struct Script {
    std::set<Op> failing;  // each call of these reports failure

    int failingWrite = 0;  // the n-th WriteFile call (from 1) fails
    int shortWrite = 0;    // the n-th WriteFile call writes one byte less and reports success
    bool failingClose = false;

    // The bitmap's description reports this size instead of the bitmap's own.
    bool describeOtherSize = false;
    LONG describedWidth = 0;
    LONG describedHeight = 0;

    // The pixel read fills in biSizeImage, as the Windows one does.
    bool pixelReadFillsSizeImage = true;

    // The display, top row first, one 0x00RRGGBB value a pixel.
    int displayWidth = 8;
    int displayHeight = 6;
    std::vector<uint32_t> displayPixels;  // empty: DisplayPattern(x, y)
};

// The pixel at (x, y) of the display when the script gives none: every pixel differs.
uint32_t DisplayPattern(int x, int y);

// Starts afresh: no objects, no files, an empty closed clipboard, no calls recorded.
void Reset(const Script& script = Script());

const std::vector<Call>& Calls();
std::vector<Op> Ops();
size_t CountOf(Op op);

// Misuse seen so far, and objects still alive that nobody owns (the clipboard's bitmap and
// stock objects aside). Empty when the routine kept every rule.
std::vector<std::string> Problems();

// Files: a regular file's bytes by path; devices refuse every write, like /dev/full.
struct File {
    bool device = false;
    std::vector<uint8_t> bytes;
};
const std::map<std::wstring, File>& Files();
void PutFile(const std::wstring& path, const std::vector<uint8_t>& bytes);
void PutDevice(const std::wstring& path);

// The clipboard.
bool ClipboardIsOpen();
size_t ClipboardOpenings();
HBITMAP ClipboardBitmap();       // null when it holds no bitmap
void PutOnClipboardElsewhere();  // another program's content
bool ClipboardHoldsOtherContent();

// The info header as the pixel read received it, before it wrote anything.
BITMAPINFOHEADER InfoAtPixelRead();

}  // namespace scripted
