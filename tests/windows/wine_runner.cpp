// Checks the capture routine against the real Windows services, run under Wine on an X
// server of its own. What the display shows is read independently of Windows, from the
// X server's framebuffer file (an XWD image that Xvfb -fbdir keeps up to date), so a fault
// in the copy, the row order or the channel order cannot hide behind the same fault in a
// reading done through the graphics services themselves.
//
//   wine_runner FRAMEBUFFER SCRATCH
//
// FRAMEBUFFER is the XWD file and SCRATCH an empty writable folder, both as Windows paths.
// Every failed check prints a line; the success line that scripts/test-windows waits for
// is printed only when none failed, and the exit status is non-zero otherwise. The line
// names the pointer width, so a program that never ran cannot be taken for one that passed.

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "capture/capture_screenshot.h"
#include "platform/win32.h"

namespace {

int failures = 0;

__attribute__((format(printf, 2, 3))) void Fail(const std::string& where, const char* format, ...)
{
    char message[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    printf("FAIL %s: %s\n", where.c_str(), message);
    ++failures;
}

std::wstring Widen(const char* text)
{
    std::wstring wide;
    const int length = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (length > 0) {
        wide.resize(static_cast<size_t>(length));
        MultiByteToWideChar(CP_ACP, 0, text, -1, &wide[0], length);
        wide.resize(static_cast<size_t>(length - 1));
    }
    return wide;
}

bool ReadWholeFile(const std::wstring& path, std::vector<uint8_t>* bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER size = {};
    bool ok = GetFileSizeEx(file, &size) && size.QuadPart < (1 << 30);
    if (ok) {
        bytes->resize(static_cast<size_t>(size.QuadPart));
        DWORD done = 0;
        size_t at = 0;
        while (ok && at < bytes->size()) {
            ok = ReadFile(file, bytes->data() + at, static_cast<DWORD>(bytes->size() - at), &done,
                          nullptr) &&
                 done > 0;
            at += done;
        }
    }
    CloseHandle(file);
    return ok;
}

bool WriteWholeFile(const std::wstring& path, const std::vector<uint8_t>& bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD done = 0;
    const bool ok =
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) &&
        done == bytes.size();
    return CloseHandle(file) && ok;
}

bool Exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

uint32_t Little16(const uint8_t* at)
{
    return at[0] | at[1] << 8;
}
uint32_t Little32(const uint8_t* at)
{
    return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
}
uint32_t Big32(const uint8_t* at)
{
    return static_cast<uint32_t>(at[0]) << 24 | at[1] << 16 | at[2] << 8 | at[3];
}

// The display as the X server holds it: 0xRRGGBB per pixel, top row first.
struct Screen {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
};

int LowestBit(uint32_t mask)
{
    int shift = 0;
    while (shift < 32 && !(mask >> shift & 1))
        ++shift;
    return shift;
}

// An XWD file: a header of big-endian 32-bit fields (its size in the first one), a colour
// table of 12-byte entries, then the image in the server's own pixel format.
bool LoadScreen(const std::wstring& path, Screen* screen)
{
    std::vector<uint8_t> file;
    if (!ReadWholeFile(path, &file) || file.size() < 100) {
        Fail("framebuffer", "cannot read the XWD file");
        return false;
    }
    auto field = [&file](int index) { return Big32(file.data() + 4 * index); };
    const uint32_t headerSize = field(0), version = field(1), format = field(2);
    const uint32_t width = field(4), height = field(5), byteOrder = field(7);
    const uint32_t bitsPerPixel = field(11), bytesPerLine = field(12);
    const uint32_t masks[3] = {field(14), field(15), field(16)};
    const uint32_t colours = field(19);
    const uint64_t offset = headerSize + static_cast<uint64_t>(colours) * 12;
    if (version != 7 || format != 2 || bitsPerPixel != 32 || width == 0 || height == 0 ||
        width > 16384 || height > 16384 || masks[0] != 0xFF0000 || masks[1] != 0xFF00 ||
        masks[2] != 0xFF || offset + static_cast<uint64_t>(bytesPerLine) * height > file.size() ||
        bytesPerLine < width * 4) {
        Fail("framebuffer", "not a 32-bit true-colour XWD image this runner reads");
        return false;
    }
    screen->width = static_cast<int>(width);
    screen->height = static_cast<int>(height);
    screen->pixels.resize(static_cast<size_t>(width) * height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* at =
                file.data() + offset + static_cast<uint64_t>(y) * bytesPerLine + x * 4;
            const uint32_t value = byteOrder == 0 ? Little32(at) : Big32(at);
            uint32_t rgb = 0;
            for (uint32_t mask : masks)
                rgb = rgb << 8 | ((value & mask) >> LowestBit(mask) & 0xFF);
            screen->pixels[static_cast<size_t>(y) * width + x] = rgb;
        }
    }
    return true;
}

// ---- clipboard ----

bool PutTextOnClipboard(const wchar_t* text)
{
    const size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!block)
        return false;
    void* at = GlobalLock(block);
    if (!at) {
        GlobalFree(block);
        return false;
    }
    memcpy(at, text, bytes);
    GlobalUnlock(block);
    if (!OpenClipboard(nullptr)) {
        GlobalFree(block);
        return false;
    }
    const bool placed = EmptyClipboard() && SetClipboardData(CF_UNICODETEXT, block);
    CloseClipboard();
    if (!placed)
        GlobalFree(block);
    return placed;
}

bool ClipboardHoldsText(const wchar_t* text)
{
    if (!OpenClipboard(nullptr))
        return false;
    bool same = false;
    if (HANDLE block = GetClipboardData(CF_UNICODETEXT)) {
        if (const void* at = GlobalLock(block)) {
            same = wcscmp(static_cast<const wchar_t*>(at), text) == 0;
            GlobalUnlock(block);
        }
    }
    CloseClipboard();
    return same;
}

// The clipboard's bitmap as 32-bit bottom-up rows, the layout of the file's pixels.
bool ReadClipboardBitmap(const std::string& where, LONG* width, LONG* height,
                         std::vector<uint8_t>* pixels)
{
    if (!OpenClipboard(nullptr)) {
        Fail(where, "the clipboard cannot be opened to read it back");
        return false;
    }
    bool ok = false;
    HBITMAP bitmap = static_cast<HBITMAP>(GetClipboardData(CF_BITMAP));
    BITMAP description = {};
    if (!bitmap) {
        Fail(where, "the clipboard holds no bitmap");
    } else if (!GetObjectW(bitmap, sizeof description, &description)) {
        Fail(where, "the clipboard's bitmap has no description");
    } else {
        BITMAPINFO info = {};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = description.bmWidth;
        info.bmiHeader.biHeight = description.bmHeight;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        pixels->assign(static_cast<size_t>(description.bmWidth) * description.bmHeight * 4, 0);
        HDC screen = GetDC(nullptr);
        const int rows = GetDIBits(screen, bitmap, 0, static_cast<UINT>(description.bmHeight),
                                   pixels->data(), &info, DIB_RGB_COLORS);
        ReleaseDC(nullptr, screen);
        ok = rows == description.bmHeight;
        if (!ok)
            Fail(where, "reading the clipboard's bitmap gave %d rows of %ld", rows,
                 static_cast<long>(description.bmHeight));
        *width = description.bmWidth;
        *height = description.bmHeight;
    }
    CloseClipboard();
    return ok;
}

// ---- the bitmap file ----

// Every header byte of a 32-bit bottom-up file of width x height, and the file's length.
void CheckHeaders(const std::string& where, const std::vector<uint8_t>& file, LONG width,
                  LONG height)
{
    const uint32_t pixelSize = static_cast<uint32_t>(width) * static_cast<uint32_t>(height) * 4;
    if (file.size() != 54 + pixelSize) {
        Fail(where, "file is %lu bytes, not %lu", static_cast<unsigned long>(file.size()),
             static_cast<unsigned long>(54 + pixelSize));
        if (file.size() < 54)
            return;
    }
    struct Field {
        const char* name;
        int offset;
        int size;
        uint32_t value;
    };
    const Field fields[] = {
        {"bfType", 0, 2, 0x4D42},
        {"bfSize", 2, 4, 54 + pixelSize},
        {"bfReserved1", 6, 2, 0},
        {"bfReserved2", 8, 2, 0},
        {"bfOffBits", 10, 4, 54},
        {"biSize", 14, 4, 40},
        {"biWidth", 18, 4, static_cast<uint32_t>(width)},
        {"biHeight", 22, 4, static_cast<uint32_t>(height)},
        {"biPlanes", 26, 2, 1},
        {"biBitCount", 28, 2, 32},
        {"biCompression", 30, 4, 0},
        {"biSizeImage", 34, 4, 0},
        {"biXPelsPerMeter", 38, 4, 0},
        {"biYPelsPerMeter", 42, 4, 0},
        {"biClrUsed", 46, 4, 0},
        {"biClrImportant", 50, 4, 0},
    };
    for (const Field& field : fields) {
        const uint8_t* at = file.data() + field.offset;
        const uint32_t value = field.size == 2 ? Little16(at) : Little32(at);
        // The pixel read may fill in the image size the routine left zero; nothing else.
        const bool filledIn = strcmp(field.name, "biSizeImage") == 0 && value == pixelSize;
        if (value != field.value && !filledIn)
            Fail(where, "%s is %lu, not %lu", field.name, static_cast<unsigned long>(value),
                 static_cast<unsigned long>(field.value));
    }
}

// Bottom-up 32-bit rows of the rectangle at (left, top): blue, green, red as the screen
// shows them, and black wherever the rectangle lies off the screen.
void CheckPixels(const std::string& where, const char* source, const uint8_t* pixels,
                 const Screen& screen, int left, int top, int width, int height)
{
    long wrong = 0;
    for (int row = 0; row < height; ++row) {
        const int y = top + height - 1 - row;
        for (int column = 0; column < width; ++column) {
            const int x = left + column;
            const uint8_t* at = pixels + (static_cast<size_t>(row) * width + column) * 4;
            const uint32_t got = static_cast<uint32_t>(at[2]) << 16 | at[1] << 8 | at[0];
            const bool onScreen = x >= 0 && y >= 0 && x < screen.width && y < screen.height;
            const uint32_t expected =
                onScreen ? screen.pixels[static_cast<size_t>(y) * screen.width + x] : 0;
            if (got != expected && wrong++ == 0)
                Fail(where, "%s pixel (%d, %d) is %06lx, the screen has %06lx%s", source, x, y,
                     static_cast<unsigned long>(got), static_cast<unsigned long>(expected),
                     onScreen ? "" : " (off the screen: black)");
        }
    }
    if (wrong > 1)
        Fail(where, "%s has %ld wrong pixels in all", source, wrong);
}

const wchar_t kMarker[] = L"clipboard before the capture";

void SetMarker(const std::string& where)
{
    if (!PutTextOnClipboard(kMarker))
        Fail(where, "cannot put the marker text on the clipboard");
}

struct Region {
    const char* name;
    int left, top, right, bottom;
};

// A capture that succeeds: the file's headers, its pixels against the screen, and the same
// pixels read back from the clipboard, which lost what it held before.
void CheckRegion(const Region& region, const Screen& screen, const std::wstring& path,
                 bool replaceLongerFile)
{
    const std::string where = region.name;
    const int width = region.right - region.left;
    const int height = region.bottom - region.top;
    if (replaceLongerFile &&
        !WriteWholeFile(
            path, std::vector<uint8_t>(54 + 4 * static_cast<size_t>(width) * height + 4096, 0xA5)))
        Fail(where, "cannot write the file to be replaced");
    SetMarker(where);

    const CaptureScreenshotError result =
        CaptureScreenshot(path.c_str(), region.left, region.top, region.right, region.bottom);
    if (result != NoError) {
        Fail(where, "result %d, not NoError", static_cast<int>(result));
        return;
    }

    std::vector<uint8_t> file;
    if (!ReadWholeFile(path, &file)) {
        Fail(where, "no file after NoError");
        return;
    }
    CheckHeaders(where, file, width, height);
    if (file.size() == 54 + static_cast<size_t>(width) * height * 4)
        CheckPixels(where, "file", file.data() + 54, screen, region.left, region.top, width,
                    height);

    if (ClipboardHoldsText(kMarker))
        Fail(where, "the clipboard still holds what it held before");
    LONG clipWidth = 0, clipHeight = 0;
    std::vector<uint8_t> clip;
    if (ReadClipboardBitmap(where, &clipWidth, &clipHeight, &clip)) {
        if (clipWidth != width || clipHeight != height)
            Fail(where, "the clipboard's bitmap is %ld x %ld", static_cast<long>(clipWidth),
                 static_cast<long>(clipHeight));
        else
            CheckPixels(where, "clipboard", clip.data(), screen, region.left, region.top, width,
                        height);
    }
}

// A path the file cannot be created at: CreateFileError, no file made, the clipboard as it was.
void CheckUnwritable(const char* name, const std::wstring& path, bool isFolder)
{
    const std::string where = name;
    SetMarker(where);
    const CaptureScreenshotError result = CaptureScreenshot(path.c_str(), 0, 0, 8, 8);
    if (result != CreateFileError)
        Fail(where, "result %d, not CreateFileError (8)", static_cast<int>(result));
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (isFolder ? !(attributes != INVALID_FILE_ATTRIBUTES && attributes & FILE_ATTRIBUTE_DIRECTORY)
                 : attributes != INVALID_FILE_ATTRIBUTES)
        Fail(where, isFolder ? "the folder is gone" : "a file was made");
    if (!ClipboardHoldsText(kMarker))
        Fail(where, "the clipboard was touched");
}

// Zero or negative width or height: the platform decides. Either it refuses the bitmap, and
// nothing is written, or it makes one of another size (Wine: its shared 1 x 1 stock bitmap
// for an empty size, one of the absolute size for a negative one), which the file describes
// and the clipboard, emptied, never gets; the captures after it go on as usual.
void CheckReplacedSize(const Region& region, const Screen& screen, const std::wstring& path,
                       const std::wstring& after)
{
    const std::string where = region.name;
    const int width = region.right - region.left;
    const int height = region.bottom - region.top;
    HDC display = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
    HBITMAP probe = display ? CreateCompatibleBitmap(display, width, height) : nullptr;
    BITMAP made = {};
    const bool described = probe && GetObjectW(probe, sizeof made, &made);
    if (probe)
        DeleteObject(probe);
    if (display)
        DeleteDC(display);
    if (probe && !described) {
        Fail(where, "the platform's bitmap has no description");
        return;
    }

    SetMarker(where);
    const CaptureScreenshotError result =
        CaptureScreenshot(path.c_str(), region.left, region.top, region.right, region.bottom);
    if (!probe) {
        if (result != CreateCompatibleBitmapError)
            Fail(where, "result %d, not CreateCompatibleBitmapError (3)", static_cast<int>(result));
        if (Exists(path))
            Fail(where, "a file was made");
        return;
    }
    if (result != SetClipboardDataError) {
        Fail(where, "result %d, not SetClipboardDataError for the %ld x %ld bitmap made",
             static_cast<int>(result), static_cast<long>(made.bmWidth),
             static_cast<long>(made.bmHeight));
        return;
    }
    std::vector<uint8_t> file;
    if (!ReadWholeFile(path, &file))
        Fail(where, "no file after SetClipboardDataError");
    else
        CheckHeaders(where, file, made.bmWidth, made.bmHeight);
    if (ClipboardHoldsText(kMarker))
        Fail(where, "the clipboard was not emptied");
    if (OpenClipboard(nullptr)) {
        if (GetClipboardData(CF_BITMAP))
            Fail(where, "the clipboard holds a bitmap");
        CloseClipboard();
    }
    for (int again = 0; again < 3; ++again) {
        const Region next = {"after it", 3 + again, 4, 10 + again, 9};
        CheckRegion(next, screen, after, false);
    }
}

void Report(const char* name, int failuresBefore)
{
    if (failures == failuresBefore)
        printf("ok   %s\n", name);
}

}  // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc != 3) {
        fprintf(stderr, "usage: wine_runner FRAMEBUFFER SCRATCH (Windows paths)\n");
        return 2;
    }
    const std::wstring scratch = Widen(argv[2]);

    Screen screen;
    if (!LoadScreen(Widen(argv[1]), &screen))
        return 1;
    const int width = GetSystemMetrics(SM_CXSCREEN);
    const int height = GetSystemMetrics(SM_CYSCREEN);
    if (width != screen.width || height != screen.height) {
        Fail("screen", "Windows sees %d x %d, the X server has %d x %d", width, height,
             screen.width, screen.height);
        return 1;
    }
    // The oracle is only worth something over a varied picture.
    std::vector<bool> seen(1 << 24);
    long colours = 0;
    for (uint32_t pixel : screen.pixels)
        if (!seen[pixel]) {
            seen[pixel] = true;
            ++colours;
        }
    if (colours < 256) {
        Fail("screen", "only %ld colours on the screen: the test pattern is missing", colours);
        return 1;
    }

    const int w = width, h = height;
    const Region regions[] = {
        {"one pixel", 5, 7, 6, 8},
        {"three by two", 101, 50, 104, 52},
        {"odd-sized block", 33, 21, 70, 44},
        {"whole screen", 0, 0, w, h},
        {"across the top-left corner", -8, -6, 12, 10},
        {"across the bottom-right corner", w - 10, h - 4, w + 6, h + 9},
        {"wholly off the screen", w + 5, -20, w + 12, -3},
    };
    int index = 0;
    for (const Region& region : regions) {
        const int before = failures;
        const std::wstring path = scratch + L"\\region-" + std::to_wstring(index) + L".bmp";
        // The first file is there already, longer than the capture: it must be replaced.
        CheckRegion(region, screen, path, index == 0);
        Report(region.name, before);
        ++index;
    }

    const std::wstring folder = scratch + L"\\a folder";
    if (!CreateDirectoryW(folder.c_str(), nullptr))
        Fail("unwritable paths", "cannot make the folder");
    struct Unwritable {
        const char* name;
        std::wstring path;
        bool isFolder;
    };
    const Unwritable unwritable[] = {
        {"path in a missing folder", scratch + L"\\missing\\shot.bmp", false},
        {"path naming a folder", folder, true},
        {"empty path", L"", false},
    };
    for (const Unwritable& item : unwritable) {
        const int before = failures;
        CheckUnwritable(item.name, item.path, item.isFolder);
        Report(item.name, before);
    }

    const Region replaced[] = {
        {"zero by zero", 10, 10, 10, 10},    {"zero wide", 10, 10, 10, 30},
        {"zero high", 10, 10, 30, 10},       {"negative width", 15, 10, 10, 13},
        {"negative height", 10, 15, 13, 10},
    };
    index = 0;
    for (const Region& region : replaced) {
        const int before = failures;
        const std::wstring name = scratch + L"\\replaced-" + std::to_wstring(index++);
        CheckReplacedSize(region, screen, name + L".bmp", name + L"-after.bmp");
        Report(region.name, before);
    }

    if (failures != 0) {
        printf("%d checks failed\n", failures);
        return 1;
    }
    printf("wine_runner: every capture check passed (%d-bit)\n",
           static_cast<int>(sizeof(void*) * 8));
    return 0;
}
